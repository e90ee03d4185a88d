// A whole tunnel in one test process: the state machine with its sessions on a
// stepped clock, two VPN servers of the tunnel protocol on loopback UDP (the
// in-China one and the out-of-China one), packet device fakes, links whose
// sockets can be made to fail, and the sessions' test hook. Included by
// the *_test.cpp files only.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Velmar/kwVpn/kwVpnClient/clientInterface.h"
#include "Velmar/kwVpn/kwVpnClient/tunnelTestSupport.h"
#include "Velmar/kwVpn/kwVpnTesting/packetDeviceFake.h"
#include "devserver/devVpnTesting/testVpnServer.h"
#include "zul/zulNet/udpConn.h"

namespace kwVpnClient::testing {

inline constexpr std::array<uint8_t, 4> kChinaAddr{1, 2, 3, 4};

// Whether this system wakes a read that already waits on a UDP socket with
// "connection refused" when an ICMP port-unreachable answer arrives (Linux and
// Windows do; wine does not). Probed once against a loopback port nobody
// listens on, the way a session's link reader meets it.
inline bool RefusalsReported() {
  static const bool reported = [] {
    uint16_t port;
    {
      devVpnTesting::ServerOptions so;
      auto s = devVpnTesting::UdpVpnServer::Start(so);
      if (!s) return false;
      port = (*s)->Port();
    }
    auto c = zulNet::DialUdp("udp", "127.0.0.1:" + std::to_string(port));
    if (!c) return false;
    auto conn = *c;
    (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    bool refused = false;
    std::thread reader([&] {
      std::vector<uint8_t> buf(64);
      auto r = conn->Read(buf);
      refused = !r && r.error().Contains(zulNet::kConnectionRefused);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint8_t b[1] = {0};
    (void)conn->Write(b);
    reader.join();
    (void)conn->Close();
    return refused;
  }();
  return reported;
}

#define SKIP_UNLESS_REFUSALS_REPORTED()                                                \
  if (!::kwVpnClient::testing::RefusalsReported())                                     \
  GTEST_SKIP() << "this system does not report ICMP port-unreachable on UDP sockets, " \
                  "so a refused server port cannot be shown here"

struct TunnelRig {
  TestClock clock;
  std::unique_ptr<devVpnTesting::UdpVpnServer> in;
  std::unique_ptr<devVpnTesting::UdpVpnServer> out;
  std::string inAddr, outAddr;
  std::unique_ptr<client> vpn;

  std::mutex mu;
  std::vector<std::string> statuses;
  std::vector<std::string> errors;
  std::vector<std::shared_ptr<kwVpnTesting::PacketDeviceFake>> devices;
  std::vector<std::shared_ptr<FailableConn>> conns;  // every link socket, in dial order
  std::function<void(SessionPoint)> hook;
  std::atomic<int> closerCalls{0};

  TunnelRig() {
    in = startServer("127.0.0.1:0");
    out = startServer("127.0.0.1:0");
    inAddr = in->Addr();
    outAddr = out->Addr();
    SessionOptions o;
    o.clock = &clock;
    o.countryOf = [](std::span<const uint8_t, 4> ip) -> std::string {
      return std::equal(ip.begin(), ip.end(), kChinaAddr.begin()) ? "CN" : "";
    };
    o.testHook = [this](SessionPoint p) {
      std::function<void(SessionPoint)> h;
      {
        std::lock_guard lock(mu);
        h = hook;
      }
      if (h) h(p);
    };
    vpn = std::make_unique<client>(o);
  }
  ~TunnelRig() {
    vpn.reset();
    in.reset();
    out.reset();
  }

  static std::unique_ptr<devVpnTesting::UdpVpnServer> startServer(std::string listen) {
    devVpnTesting::ServerOptions so;
    so.listen = std::move(listen);
    auto s = devVpnTesting::UdpVpnServer::Start(so);
    if (!s) zulErr::Panic(s.error());
    return std::move(*s);
  }

  // A request that dials the two servers for real.
  VpnClientRequest Request() {
    VpnClientRequest r;
    r.Id = "user-1";
    r.Sk = "secret-1";
    r.Dialer = [this, inner = ClockDeadlineDialer(zulNet::NewUdpDialer(), clock)](
                   std::string_view net, std::string_view addr) -> zulErr::Result<zulNet::ConnPtr> {
      auto c = inner(net, addr);
      if (!c) return c;
      auto f = std::make_shared<FailableConn>(*c);
      std::lock_guard lock(mu);
      conns.push_back(f);
      return f;
    };
    r.EstablishTun = [this](int mtu) -> zulErr::Result<zulNet::PacketDevicePtr> {
      if (mtu != 1399) return zulErr::Fail("unexpected mtu " + std::to_string(mtu));
      auto d = std::make_shared<kwVpnTesting::PacketDeviceFake>();
      std::lock_guard lock(mu);
      devices.push_back(d);
      return d;
    };
    r.Closer = [this]() -> zulErr::Status {
      ++closerCalls;
      return {};
    };
    r.CanConnect = []() -> zulErr::Status { return {}; };
    r.OnStatusChange = [this](const VpnClientStatus& s) {
      std::lock_guard lock(mu);
      statuses.push_back(s.String());
    };
    r.OnError = [this](const std::string& e) {
      std::lock_guard lock(mu);
      errors.push_back(e);
    };
    r.GetInOutChinaServerAddr = [this]() -> zulErr::Result<std::pair<std::string, std::string>> {
      return std::pair{inAddr, outAddr};
    };
    return r;
  }

  std::vector<std::string> Statuses() {
    std::lock_guard lock(mu);
    return statuses;
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu);
    return errors;
  }
  std::shared_ptr<kwVpnTesting::PacketDeviceFake> Device(size_t i = SIZE_MAX) {
    std::lock_guard lock(mu);
    if (devices.empty()) return nullptr;
    return i == SIZE_MAX ? devices.back() : devices.at(i);
  }
  size_t DeviceCount() {
    std::lock_guard lock(mu);
    return devices.size();
  }
  void SetHook(std::function<void(SessionPoint)> h) {
    std::lock_guard lock(mu);
    hook = std::move(h);
  }
  // Every later send on the link sockets dialed so far fails with `text`.
  void FailWritesOfLinksSoFar(const std::string& text) {
    std::lock_guard lock(mu);
    for (auto& c : conns) c->FailWrites(text);
  }
  // The link socket to `addr` dialed last.
  std::shared_ptr<FailableConn> LastConnTo(const std::string& addr) {
    std::lock_guard lock(mu);
    for (auto it = conns.rbegin(); it != conns.rend(); ++it) {
      if ((*it)->RemoteAddr() == addr) return *it;
    }
    return nullptr;
  }

  // Data packets a server received.
  static std::vector<std::vector<uint8_t>> DataAt(devVpnTesting::UdpVpnServer& s) {
    std::vector<std::vector<uint8_t>> out;
    for (auto& r : s.ReceivedPackets()) {
      if (r.cmd == kwVpnCommon::CmdData) out.push_back(r.data);
    }
    return out;
  }
  static size_t CountCmd(devVpnTesting::UdpVpnServer& s, uint8_t cmd) {
    size_t n = 0;
    for (auto& r : s.ReceivedPackets()) n += r.cmd == cmd;
    return n;
  }
  static bool WaitData(devVpnTesting::UdpVpnServer& s, const std::vector<uint8_t>& packet) {
    return s.WaitReceived([&](const std::vector<devVpnTesting::Received>& rs) {
      return std::any_of(rs.begin(), rs.end(), [&](auto& r) {
        return r.cmd == kwVpnCommon::CmdData && r.data == packet;
      });
    });
  }
};

}  // namespace kwVpnClient::testing
