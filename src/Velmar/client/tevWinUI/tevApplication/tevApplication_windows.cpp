#include "Velmar/client/tevWinUI/tevApplication/tevApplicationPlatform.h"

#include "Velmar/client/tevWinUI/tevApplication/tevApplicationTunnel.h"

namespace tevApplication {

// The window reloads the page on every status change.
const bool kPagesFollowStatus = false;

tevWebView::NewVpnClientRequestFunc ProductTunnelSetUp() {
  return TunnelSetUpWithoutDevice();
}

// The registry read of HKLM\Software\Microsoft\Windows\CurrentVersion\
// Uninstall\Tap-Windows, value "DisplayName", belongs to zulWindowsUI::GetReg;
// until that package is in the tree this reader reports that it cannot read,
// and the driver counts as not installed (the installation is offered).
std::function<zulErr::Result<std::string>()> ProductTapDriverDisplayNameReader() {
  return []() -> zulErr::Result<std::string> {
    return zulErr::Fail("[IsDriveInstalled] no registry reader in this build");
  };
}

}  // namespace tevApplication
