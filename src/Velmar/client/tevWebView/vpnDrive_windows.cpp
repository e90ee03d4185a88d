#include "Velmar/client/tevWebView/vpnDrive.h"
#include "zul/zulLog/zulLog.h"
#include "zul/zulWindowsUI/zulWindowsUI.h"
#include "zulSettings/Settings.h"

namespace tevWebView {

zulErr::Result<bool> IsDriveInstalled() {
  auto name = zulWindowsUI::GetReg("HKLM", zulSettings::tapUninstallKey, "DisplayName");
  // The value read is logged as a record of its own, without data.
  zulLog::Log(name ? *name : std::string());
  if (!name) {
    zulLog::Log("get reg err", name.error());
    return std::unexpected(name.error());
  }
  return *name == zulSettings::tapDisplayName;
}

}  // namespace tevWebView
