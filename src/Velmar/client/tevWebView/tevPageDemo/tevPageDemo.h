// Sample records behind pallowin-pagedemo: which user is logged in, the tunnel
// status and the answers of the login and transfer actions. The browser tests
// choose a scenario with the Select action, then load the pages.
#pragma once

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Velmar/client/tevWebView/tevWebViewRender.h"
#include "Velmar/client/tevWebView/tevWebViewTpl.h"
#include "zul/zulControllerRunner/zulControllerRunner.h"
#include "zul/zulNet/zulHttp/zulHttp.h"

namespace tevPageDemo {

struct Scenario {
  std::string user = "none";  // none, paid, paidEmpty, limitless, neverPaid, trial, expired
  std::string username = "user@example.com";
  std::string status = "DisConnected";
  std::string error;   // the tunnel's last error
  bool china = false;  // China-route choice
  int version = 47;    // WindowsVersionCode of the record (the client itself is 47)
  bool showUpdate = true;
  std::string loginFail;           // text the login action fails with; empty: success
  std::string loginUser = "paid";  // record stored by a successful login
  std::string transferMsg;         // "Msg" of the transfer reload instead of the panel
  std::string transferError;       // the transfer reload fails with this text
};

// What an action answers.
struct Answer {
  int code = 200;
  std::string location;  // a redirect when not empty
  std::string contentType;
  std::string body;
};

using Params = std::map<std::string, std::string>;

class PageDemo {
 public:
  // Replaces the scenario: defaults, then every given parameter.
  Answer Select(const Params& p);
  Answer LoginPage(const Params& p);
  Answer LoginAction(const Params& p);
  Answer ConnectPage(const Params& p);
  Answer GetTransferHtml(const Params& p);
  Answer HideUpdate(const Params& p);
  Answer ConnectAction(const Params& p);
  Answer DisconnectAction(const Params& p);
  Answer SetIsChinaNotRouteAction(const Params& p);
  Answer LogoutAction(const Params& p);
  // The web page openers: the demo logs the address instead of opening a browser.
  Answer OpenOfficialWebsite(const Params& p);
  Answer OpenPageOnWeb(const Params& p);
  Answer OpenDownloadPage(const Params& p);
  Answer ExitAction(const Params& p);

 private:
  // The sample user record of a case; none for "none" and unknown cases.
  std::optional<tevVpnAccountClient::FrontUserInfo> recordOf(const std::string& user) const;
  tevCommon::UiStatus status() const;

  std::mutex mu_;
  Scenario s_;
};

// The pages' controller: the web view's API names
// ("Velmar.client.tevWebView.WebView.<method>"), answered from the sample
// records. Pages render only; actions change the records and need the page token.
class WebView {
 public:
  static constexpr std::string_view kPackagePath = "Velmar/client/tevWebView";
  static constexpr std::string_view kTypeName = "WebView";
  static constexpr auto ControllerMethods() {
    using zulControllerRunner::Action;
    using zulControllerRunner::Page;
    return std::array{
        Page("LoginPage", &answer<&PageDemo::LoginPage>),
        Action("LoginAction", &answer<&PageDemo::LoginAction>),
        Page("ConnectPage", &answer<&PageDemo::ConnectPage>),
        Action("GetTransferHtml", &answer<&PageDemo::GetTransferHtml>),
        Action("HideUpdate", &answer<&PageDemo::HideUpdate>),
        Action("ConnectAction", &answer<&PageDemo::ConnectAction>),
        Action("DisconnectAction", &answer<&PageDemo::DisconnectAction>),
        Action("SetIsChinaNotRouteAction", &answer<&PageDemo::SetIsChinaNotRouteAction>),
        Action("LogoutAction", &answer<&PageDemo::LogoutAction>),
        Action("ExitAction", &answer<&PageDemo::ExitAction>),
        Action("OpenOfficialWebsite", &answer<&PageDemo::OpenOfficialWebsite>),
        Action("OpenPageOnWeb", &answer<&PageDemo::OpenPageOnWeb>),
        Action("OpenDownloadPage", &answer<&PageDemo::OpenDownloadPage>),
    };
  }

  explicit WebView(PageDemo& demo) : demo_(demo) {}

 private:
  // The request answered by one of the sample records' methods.
  template <Answer (PageDemo::*action)(const Params&)>
  static void answer(WebView& w, zulHttp::Context& c) {
    w.respondWith(c, action);
  }
  void respondWith(zulHttp::Context& c, Answer (PageDemo::*action)(const Params&));
  PageDemo& demo_;
};

// The demo's own controller: "Velmar.client.tevWebView.tevPageDemo.PageDemo.Select"
// replaces the scenario, "...PageDemo.LaunchUrl" answers a fresh launch URL
// ({"url": ...}) for another browser (actions: both need the secret).
class PageDemoController {
 public:
  static constexpr std::string_view kPackagePath = "Velmar/client/tevWebView/tevPageDemo";
  static constexpr std::string_view kTypeName = "PageDemo";
  static constexpr auto ControllerMethods() {
    return std::array{zulControllerRunner::Action("Select", &PageDemoController::Select),
                      zulControllerRunner::Action("LaunchUrl", &PageDemoController::LaunchUrl)};
  }

  PageDemoController(PageDemo& demo, zulControllerRunner::ControllerRunner& runner)
      : demo_(demo), runner_(runner) {}
  void Select(zulHttp::Context& c);
  void LaunchUrl(zulHttp::Context& c);

 private:
  PageDemo& demo_;
  zulControllerRunner::ControllerRunner& runner_;
};

}  // namespace tevPageDemo
