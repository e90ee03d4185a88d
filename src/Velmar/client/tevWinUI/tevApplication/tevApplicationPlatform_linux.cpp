#include "Velmar/client/tevWinUI/tevApplication/tevApplicationPlatform.h"

#include "Velmar/kwVpn/kwVpnUnix/client.h"

namespace tevApplication {

const bool kPagesFollowStatus = true;

// The pages live in the system browser, which holds the secret cookie.
const bool kOneTimeRedirectNeedsToken = true;

// The kernel's TUN device with real routes and link DNS; server connections
// go around the tunnel through host routes via the physical gateway.
tevWebView::NewVpnClientRequestFunc ProductTunnelSetUp() {
  return [](const tevWebView::VpnRequestInput& in) {
    return kwVpnUnix::NewVpnClientRequest({.UserId = in.UserId,
                                           .UserSk = in.UserSk,
                                           .GetInOutChinaServerAddr = in.GetInOutChinaServerAddr,
                                           .IsChinaNotRoute = in.IsChinaNotRoute,
                                           .OnError = in.OnError});
  };
}

zulErr::Status ProductRecoverTunnel() {
  return kwVpnUnix::RecoverTunnelSystemChanges();
}

// The Linux tunnel uses the kernel's TUN device: there is no TAP driver to
// look for or to install, so the connect action's driver check passes.
bool ProductCheckWinVpnDrive() {
  return true;
}

}  // namespace tevApplication
