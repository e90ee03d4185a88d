// The platform's tunnel set-up: the request through which the tunnel client
// (kwVpnClient) opens the tunnel device with its routes, dials the VPN servers
// outside the tunnel and refuses to start beside another VPN.
//
//   auto req = kwVpnUnix::NewVpnClientRequest({.UserId = id, .UserSk = sk, ...});
//   req.OnStatusChange = ...;  // the caller's own
//   kwVpnClient::Connect(req);
//
// Every operating-system access goes through a VpnSystem (route table and
// device list, device creator, plain dialer, DNS of the device, journal of
// system changes); DefaultVpnSystem() holds the real ones, tests give fakes.
// The program's start-up calls RecoverTunnelSystemChanges() first of all.
//
// Threads: see README.md.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Velmar/kwVpn/kwVpnCommon/clientInterface.h"
#include "Velmar/kwVpn/kwVpnUnix/journal.h"
#include "zul/zulErr/zulErr.h"
#include "zul/zulNet/conn.h"
#include "zul/zulNet/netDevice.h"
#include "zul/zulNet/route.h"
#include "zul/zulNet/zulTapTun/taptun.h"

namespace kwVpnUnix {

struct NewVpnClientRequestRequest {
  std::string UserId;
  std::string UserSk;
  // (in-China server, out-of-China server), each "host:port".
  std::function<zulErr::Result<std::pair<std::string, std::string>>()> GetInOutChinaServerAddr;
  // true: only traffic to networks outside mainland China goes into the
  // tunnel; false: all IPv4 traffic does.
  bool IsChinaNotRoute = false;
  std::function<void(const std::string&)> OnError;
};

// The DNS servers of the tunnel device.
class TunnelDns {
 public:
  virtual ~TunnelDns() = default;
  // Points the device's DNS at the servers, the first preferred.
  virtual zulErr::Status Set(const zulNet::NetDevice& dev,
                             const std::vector<zulNet::IP>& servers) = 0;
  // Undoes Set (when the tunnel closes, or at the next start after a crash).
  virtual zulErr::Status Revert(const zulNet::NetDevice& dev) = 0;
};

// zulNet's link DNS: netsh on Windows (the servers stay on the adapter, which
// is the tunnel's own), systemd-resolved's per-link servers on Linux.
std::shared_ptr<TunnelDns> SystemLinkDns();

// The parts of the operating system that the set-up uses.
struct VpnSystem {
  // Route table and device list.
  zulNet::RouteSystem* Routes = nullptr;
  // Opens and configures the tunnel device (zulTapTun::CreateIpv4Tun).
  std::function<zulErr::Status(zulTapTun::CreateIpv4TunContext&)> CreateTun;
  // The plain dialer of the server connections ("udp" and "tcp").
  zulNet::Dialer Dial;
  std::shared_ptr<TunnelDns> Dns;
  // Where every route and DNS change is recorded before it is made.
  SystemChangeJournal* Journal = nullptr;
};

// The real parts: the platform's route system, CreateIpv4Tun, the plain
// UDP/TCP dialer, zulNet's link DNS and the process journal.
VpnSystem DefaultVpnSystem();

// The request for one Connect (see the table in README.md).
kwVpnCommon::VpnClientRequest NewVpnClientRequest(NewVpnClientRequestRequest in);
kwVpnCommon::VpnClientRequest NewVpnClientRequest(NewVpnClientRequestRequest in, VpnSystem sys);

// Undoes what the journal still holds from an earlier run that ended without
// closing its tunnel (a crash, a kill): deletes its server host routes and
// the routes into its tunnel device, and reverts the device's DNS. Every
// change is matched exactly (destination, gateway, device index and name), so
// routes that are not the tunnel's stay. Each undone change is forgotten; one
// that fails stays for the next start and is reported. A damaged journal is
// reported, moved aside and nothing is touched. Logs what it does in the
// category "kwVpnUnix" and failures in "error".
//
// The program's start-up calls it before anything else that touches the
// network (the application object does).
zulErr::Status RecoverTunnelSystemChanges();
zulErr::Status RecoverTunnelSystemChanges(const VpnSystem& sys);

// The refusal of CanConnect while another VPN is up.
inline constexpr std::string_view kOtherVpnText = "系统中已经开启了其他vpn,请先关闭其他vpn.";

}  // namespace kwVpnUnix
