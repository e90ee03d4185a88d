// Sample records behind pallowin-pagedemo: which user is logged in, the tunnel
// status and the answers of the login and transfer actions. The browser tests
// choose a scenario with the Select action, then load the pages.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "Velmar/client/tevWebView/tevWebViewRender.h"
#include "zul/zulNet/zulHttp/zulHttp.h"

namespace tevPageDemo {

struct Scenario {
  std::string user = "none";  // none, paid, paidEmpty, limitless, neverPaid, trial, expired
  std::string username = "user@example.com";
  std::string status = "DisConnected";
  std::string error;   // the tunnel's last error
  bool china = false;  // China-route choice
  int version = 47;    // newest Windows client offered by the account service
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

  // The client's own version, compared with Scenario::version.
  static constexpr int kCurrentVersion = 47;

 private:
  std::optional<tevWebView::TransferView> transferOf(const std::string& user) const;
  tevWebView::MainView mainView() const;

  std::mutex mu_;
  Scenario s_;
};

// The request handler of the demo server: "/zulViewResource/" files, and every
// action by its API name in the "n" parameter ("/" alone is the login page).
zulHttp::HandlerFunc Handler(PageDemo& demo);

}  // namespace tevPageDemo
