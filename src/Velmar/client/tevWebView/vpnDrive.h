// The TAP driver check before a connection, and the installation it leads to
// (the boxes and the installer run are the window's, windowsUI). Called from
// control-server request tasks; the install waits for the user and the
// installer on the calling task.
#pragma once

#include "zul/zulErr/zulErr.h"

namespace tevWebView {

// Windows: whether the uninstall key of the TAP driver names the accepted
// version ("TAP-Windows 9.21.1"); any other name means not installed. A failed
// registry read is logged and returned. Linux: true, the kernel has the driver.
zulErr::Result<bool> IsDriveInstalled();

// True only when IsDriveInstalled gives true without error.
bool CheckWinVpnDrive();

// The first-installation box, then the installer (InstallVpnDriver).
void DoVpnDriveInstall();

}  // namespace tevWebView
