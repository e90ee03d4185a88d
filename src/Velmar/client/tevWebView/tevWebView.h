// The controller of the pages: every button, link and script call of the login
// page and the main page is one method of WebView, dispatched by the API name
// "Velmar.client.tevWebView.WebView." + method name. Beside the actions, the
// glue between them and the rest of the program: the connect step that hands a
// request to the tunnel client, the callbacks through which the tunnel reports
// back, and the calls into the window.
//
// A WebView holds no state of its own; the user's state lives in the default
// store (tevCommon) and the tunnel's in the tunnel client. What it needs of the
// rest of the program comes in its Env, filled by the application object.
//
// Threads: actions run on the control server's request tasks, several at once;
// connect, disconnect, logout and the China-route switch wait inside the
// tunnel client. The status and error callbacks run on the tunnel client's
// tasks; they reach the WebView through a weak reference, so a callback that
// comes after the WebView is gone does nothing. The analytics hit of a
// connection runs on the Env's task group.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "Velmar/client/tevCommon/tevCommon.h"
#include "Velmar/kwVpn/kwVpnClient/clientInterface.h"
#include "zul/zulControllerRunner/zulControllerRunner.h"
#include "zul/zulErr/zulErr.h"
#include "zul/zulNet/zulHttp/zulHttp.h"
#include "zul/zulTask/zulTask.h"

namespace tevWebView {

// Redirect targets, used exactly as written.
inline constexpr std::string_view kConnectPageTarget =
    "?n=Velmar.client.tevWebView.WebView.ConnectPage";
inline constexpr std::string_view kLoginPageTarget =
    "?n=Velmar.client.tevWebView.WebView.LoginPage&HideInitWrapper=true";
inline constexpr std::string_view kExitTarget =
    "/?n=Velmar.client.tevWebView.WebView.LoginPage&HideInitWrapper=true";

// The account service's text for a wrong e-mail or password.
inline constexpr std::string_view kWrongPasswordText = "邮箱与密码不匹配，请重新输入";

// Port suffixes of the in-China and the out-of-China VPN server.
inline constexpr std::string_view kInChinaPort = ":31004";
inline constexpr std::string_view kOutChinaPort = ":31005";

// The input of the tunnel set-up's request factory (kwVpnUnix's
// NewVpnClientRequestRequest has the same fields).
struct VpnRequestInput {
  std::string UserId;
  std::string UserSk;
  std::function<zulErr::Result<std::pair<std::string, std::string>>()> GetInOutChinaServerAddr;
  bool IsChinaNotRoute = false;
  std::function<void(const std::string&)> OnError;
};
using NewVpnClientRequestFunc =
    std::function<kwVpnCommon::VpnClientRequest(const VpnRequestInput&)>;

// The window's calls (windowsUI in the program).
struct Shell {
  // Reload the page from the root, offer the driver repair, set the tray image.
  std::function<void(const tevCommon::UiStatus&)> UpdateStatus;
  // Reload the page shown.
  std::function<void()> RefreshPage;
  // Quit the application.
  std::function<void()> Exit;
  // The first-installation box, then the driver installer.
  std::function<void()> InstallVpnDriver;
};

// The argument of the connect step.
struct VpnConnectParam {
  tevVpnAccountClient::FrontUserInfo Info;
  std::function<void(const kwVpnCommon::VpnClientStatus&)> OnStatusChangCallBack;
  bool IsChinaNotRoute = false;
};

// The JSON answer of the login action.
struct JsonResponseV1 {
  std::string Type;
  std::string Msg;
  std::string Url;
};

// The truth values of a request parameter: "1", "t", "T", "TRUE", "true",
// "True" and "0", "f", "F", "FALSE", "false", "False"; anything else is an
// error naming the text.
zulErr::Result<bool> ParseBool(std::string_view text);

class WebView : public std::enable_shared_from_this<WebView> {
 public:
  struct Env {
    // The tunnel client; outlives the WebView's use of it (the application
    // object stops the server before it drops the client).
    kwVpnClient::client* Vpn = nullptr;
    // The tunnel set-up: a filled-in request from the user's credentials.
    NewVpnClientRequestFunc NewVpnClientRequest;
    Shell Window;
    // Background work of the actions (analytics hits); outlives the WebView.
    zulTask::TaskGroup* Tasks = nullptr;
    // Opens the system browser at a URL (zulWebBrowser::Open in the program).
    std::function<zulErr::Status(const std::string&)> OpenBrowser;
    // The TAP driver check before a connection: true when the accepted driver
    // is installed. Empty: the check passes.
    std::function<bool()> CheckWinVpnDrive;
    // A one-time local URL of the control server that redirects once to the
    // given URL (ControllerRunner::NewOneTimeRedirect). The web page opener
    // whose URL carries the account's secret hands the browser this URL, so
    // the secret never appears on a command line; without it nothing opens.
    std::function<std::string(std::string)> OneTimeRedirect;
    // The main page asks for the status now and then and reloads itself when
    // it changed: for browsers that no window reloads (Linux).
    bool PagesFollowStatus = false;
  };

  static std::shared_ptr<WebView> Make(Env env);

  static constexpr std::string_view kPackagePath = "Velmar/client/tevWebView";
  static constexpr std::string_view kTypeName = "WebView";
  static constexpr auto ControllerMethods() {
    using zulControllerRunner::Action;
    using zulControllerRunner::Page;
    return std::array{
        Page("LoginPage", &WebView::LoginPage),
        Action("LoginAction", &WebView::LoginAction),
        Page("ConnectPage", &WebView::ConnectPage),
        Action("HideUpdate", &WebView::HideUpdate),
        Action("GetTransferHtml", &WebView::GetTransferHtml),
        Action("ConnectAction", &WebView::ConnectAction),
        Action("SetIsChinaNotRouteAction", &WebView::SetIsChinaNotRouteAction),
        Action("DisconnectAction", &WebView::DisconnectAction),
        Action("LogoutAction", &WebView::LogoutAction),
        Action("ExitAction", &WebView::ExitAction),
        Action("OpenOfficialWebsite", &WebView::OpenOfficialWebsite),
        Action("OpenPageOnWeb", &WebView::OpenPageOnWeb),
        Action("OpenDownloadPage", &WebView::OpenDownloadPage),
        // The status the main page follows where no window reloads it.
        Page("GetUiStatus", &WebView::GetUiStatus),
    };
  }

  // ---- the actions ----
  void LoginPage(zulHttp::Context& c);
  void LoginAction(zulHttp::Context& c);
  void ConnectPage(zulHttp::Context& c);
  void HideUpdate(zulHttp::Context& c);
  void GetTransferHtml(zulHttp::Context& c);
  void ConnectAction(zulHttp::Context& c);
  void SetIsChinaNotRouteAction(zulHttp::Context& c);
  void DisconnectAction(zulHttp::Context& c);
  void LogoutAction(zulHttp::Context& c);
  void ExitAction(zulHttp::Context& c);
  void OpenOfficialWebsite(zulHttp::Context& c);
  void OpenPageOnWeb(zulHttp::Context& c);
  void OpenDownloadPage(zulHttp::Context& c);
  void GetUiStatus(zulHttp::Context& c);

  // ---- the glue ----
  // Starts a tunnel for the user; returns when the attempt has finished.
  void VpnConnect(VpnConnectParam p);
  // Connects the stored user and answers with a redirect.
  void exampleConnectL1(zulHttp::Context& c);
  // The request's server addresses: the looked-up VPN address with ":31004"
  // (in China) and with ":31005" (out of China).
  zulErr::Result<std::pair<std::string, std::string>> GetInOutChinaServerAddr();
  // The status callback: the analytics event of a connection, then the
  // window's status reload. It and ReloadClientStatus (also the error
  // callback) are where the tunnel client's callbacks reach the window: a
  // failure there is logged and never raised into the client.
  void OnStatusChange(const kwVpnCommon::VpnClientStatus& s);
  void reloadClientStatus();
  void ReloadClientStatus();
  void DoRefresh();
  // Quits the application (the function behind the exit action).
  void ExitAction();
  bool CheckWinVpnDrive();
  void DoVpnDriveInstall();
  // Asks the tunnel client to disconnect (a console signal).
  void VpnProcessExit();

 private:
  explicit WebView(Env env);

  Env env_;
};

}  // namespace tevWebView
