#include "Velmar/client/tevWebView/tevWebView.h"

#include <nlohmann/json.hpp>

#include "Velmar/client/tevClientBind/tevClientBind.h"
#include "Velmar/client/tevWebView/tevWebViewAnalytics.h"
#include "Velmar/client/tevWebView/tevWebViewTpl.h"
#include "Velmar/tevVpnAccount/tevVpnAccountClient/tevVpnAccountClient.h"
#include "zul/zulLog/zulLog.h"
#include "zul/zulXss/zulXss.h"

namespace tevWebView {
namespace {

const kwVpnCommon::VpnClientStatus kConnected{kwVpnCommon::VpnClientStatusConnected};

nlohmann::ordered_json statusJson(const tevCommon::UiStatus& s) {
  return {{"ConnectStatus", s.ConnectStatus.String()},
          {"LastError", s.LastError},
          {"IsChinaRoute", s.IsChinaRoute}};
}

// The page is the user's to retry; the failure goes to the log. `what` names
// the page, never its address (one of them carries the account's secret).
void logBrowserFailure(const zulErr::Status& st, std::string_view what) {
  if (!st) zulLog::Log("tevWebView", "the browser did not open", what, st.error().Message());
}

}  // namespace

zulErr::Result<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return zulErr::Fail("[ParseBool] parsing \"" + std::string(text) + "\": invalid syntax");
}

std::shared_ptr<WebView> WebView::Make(Env env) {
  return std::shared_ptr<WebView>(new WebView(std::move(env)));
}

WebView::WebView(Env env) : env_(std::move(env)) {
  if (!env_.Vpn) zulErr::Panic("[WebView] needs the tunnel client");
  if (!env_.Tasks) zulErr::Panic("[WebView] needs a task group");
}

// ---- the actions ----

void WebView::LoginPage(zulHttp::Context& c) {
  if (tevCommon::GetFrontUserInfo()) {
    c.Redirect(kConnectPageTarget);
    return;
  }
  c.WriteString(TplLoginPage(c));
}

void WebView::LoginAction(zulHttp::Context& c) {
  if (auto s = tevClientBind::QordnsEnsureInit(); !s) {
    zulErr::Panic("当前网络不可用，请检查您的网络设置\n[QordnsEnsureInit] " + s.error().Message());
  }
  const std::string userName = c.InStr("UserName");
  if (userName.empty()) zulErr::Panic(std::string("请输入用户名"));
  const std::string password = c.InStr("Password");
  if (password.empty()) zulErr::Panic(std::string("请输入密码"));
  auto client = tevVpnAccountClient::NewClient(tevClientBind::QorDnsLookupFromCache("ApiAddrList"));
  tevCommon::UUID uuid = tevCommon::MustGetUUID();
  tevVpnAccountClient::ClientRequestContext ctx;
  ctx.SimpleDeviceId = uuid.ID;
  ctx.DeviceType = uuid.Type;
  auto info = client.UserLoginWithUsername(ctx, userName, password);
  if (!info) zulErr::Panic(info.error());
  // A success without a record would store a user that nothing can read
  // back; say so instead.
  if (!*info) zulErr::Panic(std::string("[LoginAction] the service sent no user record"));
  tevCommon::MustSetFrontUserInfo(**info);
  JsonResponseV1 r{"redirect", "", std::string(kConnectPageTarget)};
  c.WriteJson({{"type", r.Type}, {"msg", r.Msg}, {"url", r.Url}});
}

void WebView::ConnectPage(zulHttp::Context& c) {
  auto u = tevCommon::GetFrontUserInfo();
  if (!u) {
    c.Redirect(kLoginPageTarget);
    return;
  }
  c.WriteString(TplMainPage(*u, tevCommon::GetUiStatus(), env_.PagesFollowStatus));
}

void WebView::HideUpdate(zulHttp::Context&) {
  tevCommon::ShowUpdateMessage = false;
}

void WebView::GetTransferHtml(zulHttp::Context& c) {
  if (tevCommon::GetFrontUserInfo()) {
    if (auto r = tevCommon::ReloadFrontUserInfo(); !r) {
      if (r.error().Message() != kWrongPasswordText) zulErr::Panic(r.error());
      // The password changed elsewhere: the session is over.
      env_.Vpn->disConnect();
      tevCommon::MustDelFrontUserInfo();
      c.WriteJson({{"Msg", std::string(kWrongPasswordText)}});
      return;
    }
    if (auto u = tevCommon::GetFrontUserInfo()) {
      c.WriteJson({{"Html", TplTransferPage(*u)}});
      return;
    }
  }
  c.Redirect(kLoginPageTarget);
}

void WebView::ConnectAction(zulHttp::Context& c) {
  if (!CheckWinVpnDrive()) {
    DoVpnDriveInstall();
    c.Redirect(kConnectPageTarget);
  }
  // Also right after an installation.
  exampleConnectL1(c);
}

void WebView::SetIsChinaNotRouteAction(zulHttp::Context& c) {
  auto value = ParseBool(c.MustInStr("isChinaRoute"));
  if (!value) zulErr::Panic(value.error());
  const bool old = tevCommon::GetIsChinaRoute();
  tevCommon::MustSetIsChinaRoute(*value);
  if (env_.Vpn->getCurrentStatus() == kConnected && old != *value) {
    env_.Vpn->disConnect();
  } else {
    reloadClientStatus();
  }
  // Connects with the new choice, also when no tunnel was running.
  exampleConnectL1(c);
}

void WebView::DisconnectAction(zulHttp::Context& c) {
  env_.Vpn->disConnect();
  DoRefresh();
  c.Redirect(kConnectPageTarget);
}

void WebView::LogoutAction(zulHttp::Context& c) {
  env_.Vpn->disConnect();
  tevCommon::MustDelFrontUserInfo();
  c.Redirect(kLoginPageTarget);
}

void WebView::ExitAction(zulHttp::Context& c) {
  ExitAction();
  c.Redirect(kExitTarget);
}

void WebView::OpenOfficialWebsite(zulHttp::Context& c) {
  if (env_.OpenBrowser)
    logBrowserFailure(env_.OpenBrowser(tevCommon::GetOfficialWebsiteUrl() + "/windowsRegister"),
                      "official website");
  c.Redirect("/");
}

void WebView::OpenPageOnWeb(zulHttp::Context& c) {
  const std::string web = c.MustInStr("Web");
  auto u = tevCommon::GetFrontUserInfo();
  if (!u) zulErr::Panic(u.error());
  std::string url = tevCommon::GetOfficialWebsiteUrl() + "/?n=Pallowin.tevFront.FrontUser." +
                    zulXss::Urlv(web) + "&Id=" + zulXss::Urlv(u->Id) +
                    "&Sk=" + zulXss::Urlv(u->Sk) + "&UserName=" + zulXss::Urlv(u->Username);
  // The address carries the account's secret: the browser is started with a
  // one-time local URL that redirects to it, so the secret never appears on a
  // command line that other users of the machine can read.
  if (env_.OpenBrowser && env_.OneTimeRedirect)
    logBrowserFailure(env_.OpenBrowser(env_.OneTimeRedirect(std::move(url))), "user page " + web);
  c.Redirect("/");
}

void WebView::OpenDownloadPage(zulHttp::Context&) {
  if (env_.OpenBrowser) {
    logBrowserFailure(env_.OpenBrowser(tevCommon::GetOfficialWebsiteUrl() +
                                       "/?n=Pallowin.tevFront.Front.DownloadWindowsPage"),
                      "download page");
  }
}

void WebView::GetUiStatus(zulHttp::Context& c) {
  c.WriteJson(statusJson(tevCommon::GetUiStatus()));
}

// ---- the glue ----

void WebView::VpnConnect(VpnConnectParam p) {
  std::weak_ptr<WebView> self = weak_from_this();
  VpnRequestInput in;
  in.UserId = p.Info.Id;
  in.UserSk = p.Info.Sk;
  in.GetInOutChinaServerAddr = [self]() -> zulErr::Result<std::pair<std::string, std::string>> {
    auto w = self.lock();
    if (!w) return zulErr::Fail("[VpnConnect] the web view has ended");
    return w->GetInOutChinaServerAddr();
  };
  in.IsChinaNotRoute = p.IsChinaNotRoute;
  kwVpnCommon::VpnClientRequest req = env_.NewVpnClientRequest(in);
  req.OnStatusChange = std::move(p.OnStatusChangCallBack);
  req.OnError = [self](const std::string&) {
    if (auto w = self.lock()) w->ReloadClientStatus();
  };
  // Returns when the attempt has finished or was dropped.
  env_.Vpn->connect(std::move(req));
}

void WebView::exampleConnectL1(zulHttp::Context& c) {
  auto u = tevCommon::GetFrontUserInfo();
  if (!u) {
    c.Redirect(kLoginPageTarget);
    return;
  }
  std::weak_ptr<WebView> self = weak_from_this();
  VpnConnectParam p;
  p.Info = std::move(*u);
  p.OnStatusChangCallBack = [self](const kwVpnCommon::VpnClientStatus& s) {
    if (auto w = self.lock()) w->OnStatusChange(s);
  };
  p.IsChinaNotRoute = !tevCommon::GetIsChinaRoute();
  VpnConnect(std::move(p));
  DoRefresh();
  c.Redirect(kConnectPageTarget);
}

zulErr::Result<std::pair<std::string, std::string>> WebView::GetInOutChinaServerAddr() {
  auto ip = tevClientBind::GetAIp();
  if (!ip) return std::unexpected(ip.error());
  return std::pair{*ip + std::string(kInChinaPort), *ip + std::string(kOutChinaPort)};
}

// The tunnel client calls this with its state lock held, in the middle of a
// state change: a failure of the window (a tray image refused) is logged here
// and never unwinds into the client, whose status would otherwise stay where
// the change stopped.
void WebView::OnStatusChange(const kwVpnCommon::VpnClientStatus& s) {
  (void)zulErr::PanicToErrorAndLog([&] {
    if (s == kConnected) {
      // The route choice as it stands when the status arrives; sent on a task
      // of its own so that a slow network does not hold up the reload.
      std::string action(ConnectedEventAction(tevCommon::GetIsChinaRoute()));
      env_.Tasks->Go([action](std::stop_token stop) {
        try {
          (void)SendGoogleAnalyticsMacEventHit(action, stop);
        } catch (...) {
          // Dropped, as every failure to send.
        }
      });
    }
    ReloadClientStatus();
  });
}

void WebView::reloadClientStatus() {
  ReloadClientStatus();
}

// Also the tunnel client's error callback (under its state lock): a failure of
// the window is logged, never raised into the caller.
void WebView::ReloadClientStatus() {
  if (!env_.Window.UpdateStatus) return;
  (void)zulErr::PanicToErrorAndLog([&] { env_.Window.UpdateStatus(tevCommon::GetUiStatus()); });
}

void WebView::DoRefresh() {
  if (env_.Window.RefreshPage) env_.Window.RefreshPage();
}

void WebView::ExitAction() {
  if (env_.Window.Exit) env_.Window.Exit();
}

bool WebView::CheckWinVpnDrive() {
  return env_.CheckWinVpnDrive ? env_.CheckWinVpnDrive() : true;
}

void WebView::DoVpnDriveInstall() {
  if (env_.Window.InstallVpnDriver) env_.Window.InstallVpnDriver();
}

void WebView::VpnProcessExit() {
  env_.Vpn->disConnect();
}

}  // namespace tevWebView
