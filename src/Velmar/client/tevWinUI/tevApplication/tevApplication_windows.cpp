#include "Velmar/client/tevWinUI/tevApplication/tevApplicationPlatform.h"

#include "Velmar/client/tevWinUI/tevApplication/tevApplicationTunnel.h"
#include "zul/zulLog/zulLog.h"

namespace tevApplication {

// The window reloads the page on every status change.
const bool kPagesFollowStatus = false;

tevWebView::NewVpnClientRequestFunc ProductTunnelSetUp() {
  return TunnelSetUpWithoutDevice();
}

// The set-up above changes no route or DNS, so nothing can be left behind.
zulErr::Status ProductRecoverTunnel() {
  return {};
}

// The check reads HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\
// Tap-Windows, value "DisplayName" (tevWebView's CheckWinVpnDrive over
// zulWindowsUI::GetReg, the driver installation's packages). Until those are in
// the tree the registry cannot be read: that is logged and the driver counts
// as not installed, so the installation is offered, as for any failed read.
bool ProductCheckWinVpnDrive() {
  zulLog::Log("");
  zulLog::Log("get reg err", "no registry reader in this build");
  return false;
}

}  // namespace tevApplication
