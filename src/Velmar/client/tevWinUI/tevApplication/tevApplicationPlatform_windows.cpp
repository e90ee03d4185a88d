#include "Velmar/client/tevWinUI/tevApplication/tevApplicationPlatform.h"

#include "Velmar/client/tevWebView/vpnDrive.h"
#include "Velmar/client/tevWinUI/tevApplication/tevApplicationTunnel.h"

namespace tevApplication {

// The window reloads the page on every status change.
const bool kPagesFollowStatus = false;

// The system browser that follows a one-time redirect never got the
// window's secret.
const bool kOneTimeRedirectNeedsToken = false;

tevWebView::NewVpnClientRequestFunc ProductTunnelSetUp() {
  return TunnelSetUpWithoutDevice();
}

// The set-up above changes no route or DNS, so nothing can be left behind.
zulErr::Status ProductRecoverTunnel() {
  return {};
}

// The TAP driver's display name in the registry (tevWebView's check over
// zulWindowsUI::GetReg); a failed read is logged and counts as not installed.
bool ProductCheckWinVpnDrive() {
  return tevWebView::CheckWinVpnDrive();
}

}  // namespace tevApplication
