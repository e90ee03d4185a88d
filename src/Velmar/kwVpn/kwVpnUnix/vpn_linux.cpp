// Linux: a kernel TUN device, rtnetlink routes and the device's DNS through
// systemd-resolved's per-link settings.
#include "Velmar/kwVpn/kwVpnUnix/client.h"
#include "Velmar/kwVpn/kwVpnUnix/vpnTool.h"

namespace kwVpnUnix {

vpnSystem DefaultVpnSystem() {
  vpnSystem s;
  s.Routes = &zulNet::SystemRouteSystem();
  s.CreateTun = [](zulTapTun::CreateIpv4TunContext& ctx) { return zulTapTun::CreateIpv4Tun(ctx); };
  s.Dial = plainDial;
  s.Dns = nullptr;  // the link DNS of zulNet joins here
  s.Journal = &ProcessJournal();
  return s;
}

}  // namespace kwVpnUnix
