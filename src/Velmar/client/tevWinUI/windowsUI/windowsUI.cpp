#include "Velmar/client/tevWinUI/windowsUI/windowsUI.h"

#include "Velmar/client/tevWinUI/windowsUI/driverInstall.h"
#include "Velmar/client/tevWinUI/windowsUI/windowsUIPlatform.h"
#include "zulSettings/Settings.h"

namespace windowsUI {
namespace {

// Asks first, installs on OK, and shows the tray as connected afterwards in
// every case (the installer's own outcome is not known here).
void driverBoxThenInstall(const char* text) {
  if (platform::AskDriverInstall(text)) DoDriverInstall();
  SetStatusBarActive();
}

}  // namespace

std::string PagesUrl() {
  return "http://" + std::string(zulSettings::controlListenAddr);
}

void UpdateStatus(const tevCommon::UiStatus& status) {
  // The root page is rebuilt from the entry point with the new status.
  platform::QueueNavigate(PagesUrl());
  if (status.LastError == kEstablishTunError) RecoverVpnDriver();
  if (status.ConnectStatus == kwVpnCommon::VpnClientStatus(kwVpnCommon::VpnClientStatusConnected))
    SetStatusBarActive();
  else
    SetStatusBarDisActive();
}

void InstallVpnDriver() {
  driverBoxThenInstall(kFirstInstallText);
}

void RecoverVpnDriver() {
  driverBoxThenInstall(kRecoverText);
}

}  // namespace windowsUI
