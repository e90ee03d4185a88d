#include "Velmar/client/tevWinUI/tevApplication/tevApplicationPlatform.h"

#include "Velmar/client/tevWebView/vpnDrive.h"
#include "Velmar/client/tevWinUI/tevApplication/tevApplicationTunnel.h"

namespace tevApplication {

// The window reloads the page on every status change.
const bool kPagesFollowStatus = false;

tevWebView::NewVpnClientRequestFunc ProductTunnelSetUp() {
  return TunnelSetUpWithoutDevice();
}

// The TAP driver's display name in the registry (tevWebView's check over
// zulWindowsUI::GetReg); a failed read is logged and counts as not installed.
bool ProductCheckWinVpnDrive() {
  return tevWebView::CheckWinVpnDrive();
}

}  // namespace tevApplication
