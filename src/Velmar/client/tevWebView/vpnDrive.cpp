/*
 * Reduces the platform driver check to a plain yes or no, and leaves installation to the window.
 */
#include "Velmar/client/tevWebView/vpnDrive.h"

#include "Velmar/client/tevWinUI/windowsUI/windowsUI.h"

namespace tevWebView {

bool CheckWinVpnDrive() {
  auto installed = IsDriveInstalled();
  return installed && *installed;
}

void DoVpnDriveInstall() {
  windowsUI::InstallVpnDriver();
}

}  // namespace tevWebView
