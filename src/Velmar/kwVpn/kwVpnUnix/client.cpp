/*
 * Builds the platform's VpnClientRequest. It covers creating the tunnel device with its DNS and
 * routes, a dialer for the server connections, and a refusal while another VPN is up. The device's
 * route and DNS changes are recorded in the journal before they are made and forgotten once
 * undone, so RecoverTunnelSystemChanges can undo what an interrupted run left behind. establishTun
 * wraps the installed device in tunStream, whose Close undoes the installation once. All
 * operating-system access goes through a VpnSystem.
 */
#include "Velmar/kwVpn/kwVpnUnix/client.h"

#include <mutex>

#include "Velmar/kwVpn/kwVpnCommon/config.h"
#include "Velmar/kwVpn/kwVpnNotChinaRoute/notInChina.h"
#include "Velmar/kwVpn/kwVpnUnix/vpnTool.h"
#include "zul/zulLog/zulLog.h"
#include "zul/zulNet/linkDns.h"
#include "zul/zulNet/tcpDial.h"
#include "zul/zulNet/udpConn.h"

namespace kwVpnUnix {
namespace {

// The tunnel's far end: the next hop of every route into the tunnel.
constexpr std::string_view vpnGateWay = kwVpnCommon::ServerIpString;

// Built once, on first use. The order matters, because TunnelDns::Set prefers the first server;
// the not-China form adds a host route so this first server is reached through the tunnel.
const std::vector<zulNet::IP>& dnsServers() {
  static const std::vector<zulNet::IP> servers = {zulNet::IP::V4(114, 114, 114, 114),
                                                  zulNet::IP::V4(8, 8, 8, 8)};
  return servers;
}

// The journal key for the routes into the device. The same fields are used to record it, forget it
// and match it in mustUndo: device index, device name and gateway.
SystemChange deviceRoutesChange(const zulNet::NetDevice& dev) {
  SystemChange c;
  c.Kind = SystemChange::ChangeKind::DeviceRoutes;
  c.IfIndex = dev.GetIndex();
  c.IfName = dev.GetName();
  c.Gateway = std::string(vpnGateWay);
  return c;
}

// Has no gateway; the device index and name alone identify the link whose DNS was set.
SystemChange linkDnsChange(const zulNet::NetDevice& dev) {
  SystemChange c;
  c.Kind = SystemChange::ChangeKind::LinkDns;
  c.IfIndex = dev.GetIndex();
  c.IfName = dev.GetName();
  return c;
}

// The device as the session sees it: reads and writes go to the device; the
// closer runs once however many threads call Close, which always succeeds.
class tunStream : public zulNet::PacketDevice {
 public:
  // Close runs the closer through call_once. Concurrent callers wait until the first run finishes,
  // and every call reports success, because the closer logs its own failures. Read, Write and
  // ReadMany pass straight to the device.
  tunStream(zulNet::PacketDevicePtr device, std::function<void()> closer)
      : device_(std::move(device)), closer_(std::move(closer)) {}
  zulErr::Result<size_t> Read(std::span<uint8_t> buf) override { return device_->Read(buf); }
  zulErr::Result<size_t> ReadMany(std::span<std::span<uint8_t>> bufs) override {
    return device_->ReadMany(bufs);
  }
  zulErr::Result<size_t> Write(std::span<const uint8_t> packet) override {
    return device_->Write(packet);
  }
  zulErr::Status Close() override {
    std::call_once(once_, closer_);
    return {};
  }

 private:
  zulNet::PacketDevicePtr device_;
  std::function<void()> closer_;
  std::once_flag once_;
};

// Journal entry, DNS, and a clean slate on the device (routes an earlier run
// left on an adapter that outlives it): the first steps of both installations.
void installDnsAndClear(zulNet::RouteContext& ctx, const VpnSystem& sys,
                        const zulNet::NetDevice& dev) {
  // Both entries are recorded before any change, so a run that stops partway still leaves them for
  // recovery. Only then is the DNS set, and then any route already on the device index is deleted.
  sys.Journal->MustRecord(deviceRoutesChange(dev));
  sys.Journal->MustRecord(linkDnsChange(dev));
  // A failure becomes a panic, which establishTun's PanicToError turns back into the error it
  // returns.
  zulErr::PanicIfError(sys.Dns->Set(dev, dnsServers()));
  ctx.MustRouteDeleteWithOutputIfIndex(dev.GetIndex());
}

// All IPv4 traffic into the tunnel. The two halves of the space win over the
// default route, which stays as it is.
void installAllPassRoute(zulNet::RouteContext& ctx, const VpnSystem& sys, std::string_view gateway,
                         const zulNet::NetDevice& dev) {
  installDnsAndClear(ctx, sys, dev);
  ctx.MustRouteSetWithString("0.0.0.0/1", gateway);
  ctx.MustRouteSetWithString("128.0.0.0/1", gateway);
}

// Only traffic outside mainland China (and the in-tunnel resolver) into the tunnel.
void installNotChinaRoute(zulNet::RouteContext& ctx, const VpnSystem& sys, std::string_view gateway,
                          const zulNet::NetDevice& dev) {
  installDnsAndClear(ctx, sys, dev);
  // The host route keeps the preferred DNS server inside the tunnel whatever the list does with
  // its network.
  ctx.MustRouteSetWithString("114.114.114.114/32", gateway);
  kwVpnNotChinaRoute::AddNotChinaRoute(ctx, gateway);
}

// Undoes an installation: the device's DNS (before the device goes, while
// its link can still be asked), then the device, then every route on it.
// Failures are logged.
void closeAndUninstall(const VpnSystem& sys, const zulNet::PacketDevicePtr& tun,
                       const zulNet::NetDevice& dev) {
  // Each journal entry is forgotten only when its undo succeeds; one that fails stays for the next
  // start.
  if (auto st = sys.Dns->Revert(dev); st) {
    sys.Journal->Forget(linkDnsChange(dev));
  } else {
    zulLog::Log("error", "revertTunnelDns", st.error().Message());
  }
  (void)tun->Close();
  // The route deletion panics on failure. Catching the panic here lets the close finish and log,
  // instead of stopping with the DNS reverted but the routes left.
  auto st = zulErr::PanicToError(
      [&] { zulNet::RouteContext(*sys.Routes).MustRouteDeleteWithOutputIfIndex(dev.GetIndex()); });
  if (st) {
    sys.Journal->Forget(deviceRoutesChange(dev));
  } else {
    zulLog::Log("error", "uninstallAllPassRoute", st.error().Message());
  }
}

zulErr::Result<zulNet::PacketDevicePtr> establishTun(const NewVpnClientRequestRequest& in,
                                                     const VpnSystem& sys, int mtu) {
  zulTapTun::CreateIpv4TunContext ctx;
  ctx.SrcIp = zulNet::IP::V4(172, 21, 0, 1);
  ctx.DstIp = zulNet::IP::V4(172, 21, 0, 2);
  ctx.FirstIp = zulNet::IP::V4(172, 21, 0, 0);
  ctx.DhcpServerIp = zulNet::IP::V4(172, 21, 0, 2);
  ctx.Mask = zulNet::IP::V4(255, 255, 255, 252);
  ctx.Mtu = mtu;
  // A creation failure is returned unchanged, before anything is recorded, set or routed.
  if (auto st = sys.CreateTun(ctx); !st) return zulErr::Fail(st.error());
  zulNet::PacketDevicePtr tun = ctx.ReturnTun;
  zulNet::NetDevice dev = ctx.ReturnDev;

  // Any panic from recording, setting the DNS or adding routes becomes the error checked below.
  auto installed = zulErr::PanicToError([&] {
    zulNet::RouteContext routes(*sys.Routes);
    if (in.IsChinaNotRoute)
      installNotChinaRoute(routes, sys, vpnGateWay, dev);
    else
      installAllPassRoute(routes, sys, vpnGateWay, dev);
  });
  if (!installed) {
    // No half-configured tunnel stays behind: what the installation added
    // goes with the device.
    closeAndUninstall(sys, tun, dev);
    // Returns the installation's error, not anything from the clean-up, which only logs.
    return zulErr::Fail(installed.error());
  }
  // The closer captures sys, tun and dev by value. The Routes and Journal pointers inside sys must
  // therefore outlive the returned stream.
  return std::make_shared<tunStream>(tun, [sys, tun, dev] { closeAndUninstall(sys, tun, dev); });
}

// A device counts only if it has an IPv4 address and its name begins, with exact case, with "ppp"
// or "utun". "PPP0", "eth-ppp0" and "tun0" do not count. A device list that cannot be read is
// logged and counts as no other VPN.
bool hasOtherVpn(zulNet::RouteSystem& routes) {
  auto list = routes.ListDevices();
  if (!list) {
    zulLog::Log("kwVpnUnix", "hasOtherVpn GetNetDeviceList", list.error().Message());
    return false;
  }
  for (const zulNet::NetDevice& dev : *list) {
    if (dev.GetFirstIpv4IP().Empty()) continue;
    if (dev.GetName().starts_with("ppp") || dev.GetName().starts_with("utun")) return true;
  }
  return false;
}

class systemLinkDns : public TunnelDns {
 public:
  zulErr::Status Set(const zulNet::NetDevice& dev,
                     const std::vector<zulNet::IP>& servers) override {
    return zulNet::SetLinkDns(dev, servers);
  }
  zulErr::Status Revert(const zulNet::NetDevice& dev) override {
    return zulNet::RevertLinkDns(dev);
  }
};

// The text for logs and for RecoverTunnelSystemChanges's report; an unknown kind gives an empty
// string.
std::string changeText(const SystemChange& c) {
  switch (c.Kind) {
    case SystemChange::ChangeKind::HostRoute:
      return "route " + c.Net + " via " + c.Gateway;
    case SystemChange::ChangeKind::DeviceRoutes:
      return "routes via " + c.Gateway + " on " + std::to_string(c.IfIndex) + " " + c.IfName;
    case SystemChange::ChangeKind::LinkDns:
      return "DNS of " + std::to_string(c.IfIndex) + " " + c.IfName;
  }
  return {};
}

// Finds the device by both index and name, and the last match wins. Failures panic and reach the
// caller's PanicToError.
void mustUndo(const VpnSystem& sys, const std::vector<zulNet::NetDevice>& devices,
              const SystemChange& c) {
  const zulNet::NetDevice* dev = nullptr;
  for (const auto& d : devices) {
    if (d.GetIndex() == c.IfIndex && d.GetName() == c.IfName) dev = &d;
  }
  switch (c.Kind) {
    case SystemChange::ChangeKind::HostRoute:
      MustDeleteRoutesVia(*sys.Routes, c.Net, c.Gateway);
      return;
    case SystemChange::ChangeKind::DeviceRoutes:
      if (!dev) return;  // the device is gone, and its routes with it
      MustDeleteDeviceRoutesVia(*sys.Routes, c.IfIndex, c.Gateway);
      return;
    case SystemChange::ChangeKind::LinkDns:
      if (!dev) return;  // a link that is gone has nothing left to undo
      zulErr::PanicIfError(sys.Dns->Revert(*dev));
      return;
  }
}

}  // namespace

std::shared_ptr<TunnelDns> SystemLinkDns() {
  return std::make_shared<systemLinkDns>();
}

// Routes and Journal point at process-wide objects, so every VpnSystem made here shares them.
VpnSystem DefaultVpnSystem() {
  VpnSystem s;
  s.Routes = &zulNet::SystemRouteSystem();
  s.CreateTun = [](zulTapTun::CreateIpv4TunContext& ctx) { return zulTapTun::CreateIpv4Tun(ctx); };
  s.Dial = PlainDial;
  s.Dns = SystemLinkDns();
  s.Journal = &ProcessJournal();
  return s;
}

// OnError and the other fields are read from `in` before the EstablishTun lambda moves it. The
// manager is shared with the dialer. CanConnect captures only the route system pointer, and each
// EstablishTun call makes a new device from the same captured request.
kwVpnCommon::VpnClientRequest NewVpnClientRequest(NewVpnClientRequestRequest in, VpnSystem sys) {
  kwVpnCommon::VpnClientRequest r;
  auto manager = std::make_shared<excludeRouteManager>(*sys.Routes, *sys.Journal);
  r.Dialer = NewExcludeRouteDialer(manager, *sys.Routes, sys.Dial);
  r.OnError = in.OnError;
  r.OnStatusChange = [](const kwVpnCommon::VpnClientStatus&) {};
  zulNet::RouteSystem* routes = sys.Routes;
  r.CanConnect = [routes]() -> zulErr::Status {
    if (hasOtherVpn(*routes)) return zulErr::Fail(std::string(kOtherVpnText));
    return {};
  };
  r.Id = in.UserId;
  r.Sk = in.UserSk;
  r.GetInOutChinaServerAddr = in.GetInOutChinaServerAddr;
  r.IsAndroidChinaNotToVPN = false;
  r.IsDirectProxyTest = false;
  r.EstablishTun = [in = std::move(in), sys = std::move(sys)](int mtu) {
    return establishTun(in, sys, mtu);
  };
  return r;
}

kwVpnCommon::VpnClientRequest NewVpnClientRequest(NewVpnClientRequestRequest in) {
  return NewVpnClientRequest(std::move(in), DefaultVpnSystem());
}

// Matching is by prefix, so "udp4" and "tcp6" are accepted too. Any other network fails, for
// example with "dial sctp: unknown network sctp".
zulErr::Result<zulNet::ConnPtr> PlainDial(std::string_view network, std::string_view address) {
  if (network.starts_with("udp")) return zulNet::DialUdp(network, address);
  if (network.starts_with("tcp")) return zulNet::DialTcp(network, address);
  return zulErr::Fail("dial " + std::string(network) + ": unknown network " + std::string(network));
}

// A journal that cannot be reloaded is logged and reported, and nothing is touched. An empty
// journal returns before the devices are listed.
zulErr::Status RecoverTunnelSystemChanges(const VpnSystem& sys) {
  auto changes = sys.Journal->Reload();
  if (!changes) {
    zulLog::Log("error", "[RecoverTunnelSystemChanges]", changes.error().Message());
    return zulErr::Fail("[RecoverTunnelSystemChanges] " + changes.error().Message());
  }
  if (changes->empty()) return {};
  std::vector<zulNet::NetDevice> devices;
  std::string failures;
  auto listed = zulErr::PanicToError([&] { devices = zulErr::Must(sys.Routes->ListDevices()); });
  for (const SystemChange& c : *changes) {
    // When the device list cannot be read, the listing's error stands for every change, so each
    // one stays in the journal and is reported.
    auto undone = listed ? zulErr::PanicToError([&] { mustUndo(sys, devices, c); }) : listed;
    if (undone) {
      sys.Journal->Forget(c);
      zulLog::Log("kwVpnUnix", "[RecoverTunnelSystemChanges] undone", changeText(c));
      continue;
    }
    zulLog::Log("error", "[RecoverTunnelSystemChanges] " + changeText(c), undone.error().Message());
    if (!failures.empty()) failures += "; ";
    // Failures are joined with "; ", for example "route A via B: e1; DNS of 7 X: e2".
    failures += changeText(c) + ": " + undone.error().Message();
  }
  if (!failures.empty()) return zulErr::Fail("[RecoverTunnelSystemChanges] " + failures);
  return {};
}

zulErr::Status RecoverTunnelSystemChanges() {
  return RecoverTunnelSystemChanges(DefaultVpnSystem());
}

}  // namespace kwVpnUnix
