// Windows: the TAP-Windows adapter, the IP helper's route table and netsh for
// the adapter's DNS servers (kept on the adapter, which is the tunnel's own).
#include "Velmar/kwVpn/kwVpnUnix/client.h"
#include "Velmar/kwVpn/kwVpnUnix/vpnTool.h"
#include "zul/zulCmd/zulCmd.h"

namespace kwVpnUnix {

vpnSystem DefaultVpnSystem() {
  vpnSystem s;
  s.Routes = &zulNet::SystemRouteSystem();
  s.CreateTun = [](zulTapTun::CreateIpv4TunContext& ctx) { return zulTapTun::CreateIpv4Tun(ctx); };
  s.Dial = plainDial;
  s.Dns = NewNetshDns([](const std::vector<std::string>& argv) {
    zulCmd::CmdSlice(argv).MustRunAndNotExitStatusCheck();
  });
  s.Journal = &ProcessJournal();
  return s;
}

}  // namespace kwVpnUnix
