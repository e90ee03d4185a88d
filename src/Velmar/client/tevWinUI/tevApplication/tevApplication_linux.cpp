#include "Velmar/client/tevWinUI/tevApplication/tevApplicationPlatform.h"

#include "Velmar/client/tevWinUI/tevApplication/tevApplicationTunnel.h"

namespace tevApplication {

const bool kPagesFollowStatus = true;

tevWebView::NewVpnClientRequestFunc ProductTunnelSetUp() {
  return TunnelSetUpWithoutDevice();
}

// The Linux tunnel uses the kernel's TUN device: there is no TAP driver to
// look for or to install, so the connect action's driver check passes.
bool ProductCheckWinVpnDrive() {
  return true;
}

}  // namespace tevApplication
