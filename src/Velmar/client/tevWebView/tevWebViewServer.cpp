#include "Velmar/client/tevWebView/tevWebViewServer.h"

#include "Velmar/client/tevWebView/tevWebViewAnalytics.h"
#include "Velmar/kwVpn/kwVpnClient/clientInterface.h"
#include "Velmar/kwVpn/kwVpnClientDefaults/kwVpnClientDefaults.h"
#include "Velmar/kwVpn/kwVpnCommon/config.h"
#include "zul/zulConsole/zulConsole.h"
#include "zul/zulControllerRunner/zulControllerRunner.h"
#include "zul/zulGoogleAnalytics/zulGoogleAnalytics.h"
#include "zulSettings/Settings.h"

namespace tevWebView {

void RunTevWebViewServer(const std::function<void(std::string launchUrl)>& onListening) {
  kwVpnCommon::DebugLevel = 0;
  // The tunnel's country data and TCP relay, before anything can connect.
  kwVpnClientDefaults::InstallDefaultSessionOptions();
  // The runner outlives its server: the server is closed when this returns.
  zulControllerRunner::ControllerRunner runner;
  // The web view controller of the pages registers here; until then every API
  // name, the entry point included, answers "api not found".
  runner.EnterPointApiName = std::string(zulControllerRunner::kEnterPointApiName);
  zulGoogleAnalytics::Init(GoogleAnalyticsConf());
  auto closeServer = runner.StartServerAsync(zulSettings::controlListenAddr);
  if (onListening) onListening(runner.NewLaunchUrl());
  zulConsole::WaitForExit();
  VpnProcessExit();
  closeServer();
}

void VpnProcessExit() {
  kwVpnClient::DisConnect();
}

}  // namespace tevWebView
