// The devserver's two VPN servers: the in-China one and the out-of-China one,
// on the ports that the client derives from the looked-up server address
// (31004 and 31005 by default), bound where the devserver's other services
// listen. Both admit clients by the account service's accounts (session key
// and traffic allowance) and count the tunnelled bytes into them.
//
// Each server's kernel tunnel device lives in a network namespace of its own
// (devserver/vpn-netns.sh makes them): the device is opened by a thread that
// has joined that namespace, so the kernel there forwards and masquerades the
// clients' packets towards the web hosts, while the UDP port stays where the
// clients reach it. Without a namespace a server authenticates and keeps
// sessions, but has nowhere to send their packets and drops them.
//
// Start and Stop from one thread; the servers run on tasks of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "devserver/devAccount/devAccountLogic.h"
#include "devserver/devVpnCore/udpVpnServer.h"
#include "zul/zulErr/zulErr.h"
#include "zul/zulNet/conn.h"

namespace devVpn {

struct Config {
  std::string Host = "127.0.0.1";
  uint16_t InChinaPort = 31004;  // 0 picks a free port
  uint16_t OutChinaPort = 31005;
  // Network namespaces of the servers' devices; empty: no device.
  std::string InChinaNetns;
  std::string OutChinaNetns;
  devVpnCore::PoolConfig Pool;
  std::chrono::seconds CountInterval{2};
};

// The build settings' ports.
Config DefaultConfig();

// Opens a server's tunnel device inside the named network namespace, with the
// pool's server address, network and mask.
using DeviceOpener = std::function<zulErr::Result<zulNet::PacketDevicePtr>(
    const std::string& netns, const devVpnCore::PoolConfig& pool)>;

class Servers {
 public:
  // `open` is asked for each server with a namespace; it may be empty when
  // neither has one.
  static zulErr::Result<std::unique_ptr<Servers>> Start(const Config& config,
                                                        devAccount::Accounts& accounts,
                                                        const DeviceOpener& open);
  ~Servers();
  uint16_t InChinaPort() const { return in_->Port(); }
  uint16_t OutChinaPort() const { return out_->Port(); }
  devVpnCore::UdpVpnServer& InChina() { return *in_; }
  devVpnCore::UdpVpnServer& OutChina() { return *out_; }
  // Stops both and hands their last counted traffic to the accounts.
  void Stop();

 private:
  Servers() = default;
  std::unique_ptr<devVpnCore::UdpVpnServer> in_, out_;
};

// The MTU of a server's device: the clients' tunnel MTU, so nothing bigger
// comes from a client and the kernel sends nothing bigger back.
inline constexpr int kDeviceMtu = 1399;

// A server's kernel tunnel device, opened inside the network namespace
// `netns` with the pool's server address and the pool's mask, so the kernel
// there routes the whole pool into it.
zulErr::Result<zulNet::PacketDevicePtr> OpenTunnelDevice(const std::string& netns,
                                                         const devVpnCore::PoolConfig& pool);

// Runs fn on a thread of its own that has joined the network namespace
// /run/netns/<name> (as `ip netns add` makes it); what fn opens there (a
// device, a socket) stays in that namespace. Needs CAP_SYS_ADMIN.
zulErr::Status RunInNetns(const std::string& name, const std::function<void()>& fn);

}  // namespace devVpn
