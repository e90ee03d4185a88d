#include "Velmar/client/tevWebView/vpnDrive.h"

namespace tevWebView {

// The TUN driver is part of the kernel: nothing to check or install.
zulErr::Result<bool> IsDriveInstalled() {
  return true;
}

}  // namespace tevWebView
