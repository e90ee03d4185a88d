#include "Velmar/client/tevWinUI/windowsUI/windowsUI.h"

#include "Velmar/client/tevWinUI/windowsUI/driverInstall.h"
#include "Velmar/client/tevWinUI/windowsUI/windowsUIPlatform.h"
#include "zul/zulErr/zulErr.h"
#include "zulSettings/Settings.h"

namespace windowsUI {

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

// Asks first and installs on OK. An installer that could not be written or
// started is raised: inside the connect request the user gets it as the answer
// (status 500) instead of a connection that goes on without a driver. The tray
// shows "connected" afterwards otherwise (the installer's own outcome is not
// known here).
void InstallVpnDriver() {
  if (platform::AskDriverInstall(kFirstInstallText)) zulErr::PanicIfError(DoDriverInstall());
  SetStatusBarActive();
}

// The repair runs on the tunnel client's status callback, where nothing may be
// raised: a failure is logged (by DoDriverInstall) and offered again with the
// next tunnel error.
void RecoverVpnDriver() {
  if (platform::AskDriverInstall(kRecoverText)) (void)DoDriverInstall();
  SetStatusBarActive();
}

}  // namespace windowsUI
