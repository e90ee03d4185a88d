// Test kit of the tunnel set-up: a machine in memory (route system with a LAN
// adapter and a default route), a tunnel device creator that adds the tunnel
// adapter to it, a recording link DNS and command runner, a plain dialer of
// fake connections, and a journal in a fresh directory. Included by the
// *_test.cpp files only.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Velmar/kwVpn/kwVpnTesting/packetDeviceFake.h"
#include "Velmar/kwVpn/kwVpnUnix/client.h"
#include "Velmar/kwVpn/kwVpnUnix/journal.h"
#include "zul/zulNet/zulNetTesting/routeSystemFake.h"
#include "zul/zulTesting/zulTesting.h"

namespace kwVpnUnix::testing {

using Strings = std::vector<std::string>;

// Records what the set-up asks of the device's DNS; fails a call on request.
class linkDnsFake : public TunnelDns {
 public:
  zulErr::Status Set(const zulNet::NetDevice& dev,
                     const std::vector<zulNet::IP>& servers) override {
    std::string line = "set " + std::to_string(dev.GetIndex());
    for (const auto& s : servers) line += " " + s.String();
    return record(line, "set");
  }
  zulErr::Status Revert(const zulNet::NetDevice& dev) override {
    return record("revert " + std::to_string(dev.GetIndex()), "revert");
  }
  Strings Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The next call of this kind ("set", "revert") fails with the text.
  void FailNext(std::string call, std::string text) {
    std::lock_guard lock(mu_);
    failCall_ = std::move(call);
    failText_ = std::move(text);
  }

 private:
  zulErr::Status record(std::string line, const std::string& call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(line));
    if (failCall_ != call) return {};
    failCall_.clear();
    return zulErr::Fail(failText_);
  }
  std::mutex mu_;
  Strings calls_;
  std::string failCall_, failText_;
};

// A server connection that only counts its closes.
class connFake : public zulNet::Conn {
 public:
  explicit connFake(std::string remote) : remote_(std::move(remote)) {}
  std::atomic<int> closes{0};
  zulErr::Result<size_t> Read(std::span<uint8_t>) override { return zulErr::Fail("EOF"); }
  zulErr::Result<size_t> Write(std::span<const uint8_t> b) override { return b.size(); }
  zulErr::Status Close() override {
    ++closes;
    return {};
  }
  std::string LocalAddr() const override { return "192.168.1.20:40000"; }
  std::string RemoteAddr() const override { return remote_; }
  zulErr::Status SetDeadline(zulNet::Deadline) override { return {}; }
  zulErr::Status SetReadDeadline(zulNet::Deadline) override { return {}; }
  zulErr::Status SetWriteDeadline(zulNet::Deadline) override { return {}; }

 private:
  std::string remote_;
};

// The machine: a LAN adapter (index 2) with its default gateway, a second
// adapter and a route of the user's own that the tunnel must never touch.
// The tunnel adapter (index 7) joins when the set-up creates the device, as
// the TAP adapter shows up on Windows.
struct Machine {
  zulTesting::TempDir dir;
  zulNetTesting::RouteSystemFake sys;
  std::unique_ptr<SystemChangeJournal> journal;
  std::shared_ptr<linkDnsFake> linkDns = std::make_shared<linkDnsFake>();

  std::mutex mu;
  std::vector<zulTapTun::CreateIpv4TunContext> creates;  // what was asked
  std::vector<std::shared_ptr<kwVpnTesting::PacketDeviceFake>> devices;
  std::string createFailure;  // the next create fails
  Strings dials;
  std::set<std::string> failDials;  // addresses whose dial fails
  std::vector<std::shared_ptr<connFake>> conns;

  Machine() {
    sys.AddDevice(1, "lo", {"127.0.0.1/8"});
    sys.AddDevice(2, "Ethernet", {"192.168.1.20/24"});
    sys.AddDevice(3, "Wi-Fi", {"10.8.0.5/16"});
    sys.AddRoute("0.0.0.0/0", "192.168.1.1", 2);
    sys.AddRoute("192.168.1.0/24", "0.0.0.0", 2);
    sys.AddRoute("1.2.3.4/32", "10.8.0.1", 3);  // the user's own route to one server
    journal = std::make_unique<SystemChangeJournal>(dir.Str());
  }

  Strings Dials() {
    std::lock_guard lock(mu);
    return dials;
  }
  std::shared_ptr<kwVpnTesting::PacketDeviceFake> Device(size_t i) {
    std::lock_guard lock(mu);
    return devices.at(i);
  }

  // The parts of the set-up, all of them fakes over this machine.
  VpnSystem System() {
    VpnSystem s;
    s.Routes = &sys;
    s.Journal = journal.get();
    s.Dns = linkDns;
    s.CreateTun = [this](zulTapTun::CreateIpv4TunContext& ctx) -> zulErr::Status {
      std::lock_guard lock(mu);
      creates.push_back(ctx);
      if (!createFailure.empty()) return zulErr::Fail(std::exchange(createFailure, ""));
      if (!std::exchange(tunAdapterAdded, true))
        sys.AddDevice(7, "Pallowin Adapter", {"172.21.0.1/30"});
      auto d = std::make_shared<kwVpnTesting::PacketDeviceFake>();
      devices.push_back(d);
      ctx.ReturnTun = d;
      ctx.ReturnDev = zulNet::NetDevice(
          7, "Pallowin Adapter",
          {zulNet::IPNet{zulNet::IP::V4(172, 21, 0, 1), zulNet::IP::V4(255, 255, 255, 252)}});
      return {};
    };
    s.Dial = [this](std::string_view network,
                    std::string_view address) -> zulErr::Result<zulNet::ConnPtr> {
      std::lock_guard lock(mu);
      dials.push_back(std::string(network) + " " + std::string(address));
      if (failDials.contains(std::string(address))) {
        return zulErr::Fail("dial " + std::string(network) + " " + std::string(address) +
                            ": connect: network is unreachable");
      }
      auto c = std::make_shared<connFake>(std::string(address));
      conns.push_back(c);
      return c;
    };
    return s;
  }

  // The tunnel adapter already there (Windows keeps it between runs).
  void AddTunAdapter() {
    std::lock_guard lock(mu);
    tunAdapterAdded = true;
    sys.AddDevice(7, "Pallowin Adapter", {"172.21.0.1/30"});
  }

  // A new journal object over the same file, as the next process has.
  void Restart() { journal = std::make_unique<SystemChangeJournal>(dir.Str()); }

 private:
  bool tunAdapterAdded = false;
};

inline std::string raisedText(auto&& f) {
  auto st = zulErr::PanicToError(f);
  return st ? "" : st.error().Message();
}

}  // namespace kwVpnUnix::testing
