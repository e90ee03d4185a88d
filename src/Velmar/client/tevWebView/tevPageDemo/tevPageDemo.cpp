/*
 * Serves the demo's pages and actions from one Scenario held in s_ and guarded by mu_. Select
 * resets and refills the scenario, and recordOf turns its user case into a sample FrontUserInfo.
 * Each handler reads or edits the scenario and returns an Answer, which is plain data. respond
 * turns an Answer into the HTTP response, or into a redirect when location is set. WebView and
 * PageDemoController parse the request parameters, call PageDemo, and write its Answer, so
 * PageDemo never touches the HTTP context. Failures are raised with zulErr::Panic.
 */
#include "Velmar/client/tevWebView/tevPageDemo/tevPageDemo.h"

#include <chrono>
#include <cstdlib>

#include "zul/zulErr/zulErr.h"
#include "zul/zulJson/zulJson.h"
#include "zul/zulLog/zulLog.h"

namespace tevPageDemo {
namespace {

using namespace std::chrono_literals;

// Query-only targets, which the browser resolves against the current address.
constexpr const char* kConnectPage = "?n=Velmar.client.tevWebView.WebView.ConnectPage";
constexpr const char* kLoginPage =
    "?n=Velmar.client.tevWebView.WebView.LoginPage&HideInitWrapper=true";

// A missing parameter and an empty one both give "", so the callers treat both as absent.
std::string param(const Params& p, const std::string& name) {
  auto it = p.find(name);
  return it == p.end() ? std::string() : it->second;
}

Answer html(std::string body) {
  return {200, "", "text/html; charset=utf-8", std::move(body)};
}
Answer json(std::string body) {
  return {200, "", "application/json", std::move(body)};
}
// Leaves contentType and body empty, because respond ignores them once location is set.
Answer redirect(std::string to) {
  return {302, std::move(to), "", ""};
}

}  // namespace

std::optional<tevVpnAccountClient::FrontUserInfo> PageDemo::recordOf(
    const std::string& user) const {
  // Select skips its unknown-case check for "none", so this is the only case that may yield no
  // record.
  if (user == "none") return std::nullopt;  // nobody logged in
  auto now = std::chrono::system_clock::now();
  auto stored = [](std::chrono::system_clock::time_point t) {
    // The account service writes its times in China time.
    return zulRpc::Time::FromUnix(
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(), 0,
        8 * 3600);
  };
  tevVpnAccountClient::FrontUserInfo u;
  u.Id = "10001";
  u.Username = s_.username;
  u.WindowsVersionCode = s_.version;
  u.WindowsUpdateInfo = "1. 连接更快更稳定\n2. 修复了若干问题";
  u.WindowsDownloadUrl = "https://www.example.com/download/Pallowin.exe";
  // The three paid cases share the 50 GB record; paidEmpty then zeroes the allowance, and
  // limitless swaps the product type and allowance.
  if (user == "paid" || user == "paidEmpty" || user == "limitless") {
    u.ProductType = "ByteMonth";
    u.DataTransferMonth = 53687091200;  // 50 GB
    u.TransferPayEndTime = stored(now + 10 * 24h);
    u.MonthUpdateTime = u.TransferPayEndTime;  // the month ends with the paid period
    if (user == "paidEmpty") u.DataTransferMonth = 0;
    if (user == "limitless") {
      u.ProductType = "ByteLimitless";
      u.DataTransferMonth = 1000000000;
    }
    return u;
  }
  // The base record only, with no product, transfer or end time set.
  if (user == "neverPaid") return u;
  if (user == "trial") {
    u.TestTransfer = 1500000000;
    return u;
  }
  if (user == "expired") {
    u.TestTransfer = 1000000000;
    // The paid period ended a day before now.
    u.TransferPayEndTime = stored(now - 24h);
    return u;
  }
  // Unknown case names land here, and Select panics on them.
  return std::nullopt;
}

tevCommon::UiStatus PageDemo::status() const {
  return {kwVpnCommon::VpnClientStatus(s_.status), s_.error, s_.china};
}

Answer PageDemo::Select(const Params& p) {
  std::lock_guard lock(mu_);
  // The reset comes first, so a parameter that is not sent gets its default; two Selects never
  // merge.
  s_ = Scenario{};
  auto set = [&](const char* name, auto apply) {
    auto it = p.find(name);
    if (it != p.end()) apply(it->second);
  };
  set("user", [&](const std::string& v) { s_.user = v; });
  set("username", [&](const std::string& v) { s_.username = v; });
  set("status", [&](const std::string& v) { s_.status = v; });
  set("error", [&](const std::string& v) { s_.error = v; });
  set("china", [&](const std::string& v) { s_.china = v == "true"; });
  set("version", [&](const std::string& v) { s_.version = std::atoi(v.c_str()); });
  set("showUpdate", [&](const std::string& v) { s_.showUpdate = v != "false"; });
  // Copied into the global flag at once, so the rendered pages see the choice.
  tevCommon::ShowUpdateMessage = s_.showUpdate;
  set("loginFail", [&](const std::string& v) { s_.loginFail = v; });
  set("loginUser", [&](const std::string& v) { s_.loginUser = v; });
  set("transferMsg", [&](const std::string& v) { s_.transferMsg = v; });
  set("transferError", [&](const std::string& v) { s_.transferError = v; });
  // The scenario has already been replaced when this fires.
  if (s_.user != "none" && !recordOf(s_.user)) zulErr::Panic("unknown user case " + s_.user);
  return json("{}");
}

Answer PageDemo::LoginPage(const Params& p) {
  std::lock_guard lock(mu_);
  if (recordOf(s_.user)) return redirect(kConnectPage);
  // Any non-empty value, even "false", hides the wrapper.
  return html(tevWebView::RenderLoginPage(!param(p, "HideInitWrapper").empty()));
}

Answer PageDemo::LoginAction(const Params& p) {
  std::lock_guard lock(mu_);
  if (param(p, "UserName").empty()) zulErr::Panic(std::string("请输入用户名"));
  if (param(p, "Password").empty()) zulErr::Panic(std::string("请输入密码"));
  if (!s_.loginFail.empty()) zulErr::Panic(s_.loginFail);
  // An unknown loginUser gives no record, so the connect page then redirects back to login.
  s_.user = s_.loginUser;
  return json(std::string("{\"type\":\"redirect\",\"msg\":\"\",\"url\":") +
              zulJson::Quote(kConnectPage) + "}");
}

Answer PageDemo::ConnectPage(const Params&) {
  std::lock_guard lock(mu_);
  auto u = recordOf(s_.user);
  if (!u) return redirect(kLoginPage);
  return html(tevWebView::TplMainPage(*u, status()));
}

Answer PageDemo::GetTransferHtml(const Params&) {
  std::lock_guard lock(mu_);
  auto t = recordOf(s_.user);
  if (!t) return redirect(kLoginPage);
  // The error case is checked before the message case.
  if (!s_.transferError.empty()) zulErr::Panic(s_.transferError);
  if (!s_.transferMsg.empty()) {
    // The user is logged out and only Msg is returned, as on the real action's wrong-password
    // path.
    s_.user = "none";
    return json("{\"Msg\":" + zulJson::Quote(s_.transferMsg) + "}");
  }
  return json("{\"Html\":" + zulJson::Quote(tevWebView::TplTransferPage(*t)) + "}");
}

Answer PageDemo::HideUpdate(const Params&) {
  std::lock_guard lock(mu_);
  s_.showUpdate = false;
  tevCommon::ShowUpdateMessage = false;
  // The default Answer: 200 with an empty body and no content type.
  return {};
}

Answer PageDemo::ConnectAction(const Params&) {
  std::lock_guard lock(mu_);
  s_.status = "Connected";
  // Connecting clears the last error; disconnecting keeps it.
  s_.error.clear();
  return redirect(kConnectPage);
}

Answer PageDemo::DisconnectAction(const Params&) {
  std::lock_guard lock(mu_);
  s_.status = "DisConnected";
  return redirect(kConnectPage);
}

Answer PageDemo::SetIsChinaNotRouteAction(const Params& p) {
  std::lock_guard lock(mu_);
  std::string v = param(p, "isChinaRoute");
  if (v.empty()) zulErr::Panic("Need isChinaRoute parameter");
  // Only presence is checked; any value but "true" turns the route off.
  s_.china = v == "true";
  return redirect(kConnectPage);
}

Answer PageDemo::LogoutAction(const Params&) {
  std::lock_guard lock(mu_);
  // Only the user and the status reset; the other scenario fields stay.
  s_.user = "none";
  s_.status = "DisConnected";
  return redirect(kLoginPage);
}

// No lock is taken, since this touches no scenario field.
Answer PageDemo::OpenOfficialWebsite(const Params&) {
  zulLog::Log("pagedemo", "would open the official web site");
  return redirect("/");
}

Answer PageDemo::OpenPageOnWeb(const Params& p) {
  std::string web = param(p, "Web");
  // The parameter is checked before locking; recordOf reads s_, so it needs the lock.
  if (web.empty()) zulErr::Panic("Need Web parameter");
  std::lock_guard lock(mu_);
  if (!recordOf(s_.user)) zulErr::Panic("key not exist");
  zulLog::Log("pagedemo", "would open the web page", web);
  return redirect("/");
}

Answer PageDemo::OpenDownloadPage(const Params&) {
  zulLog::Log("pagedemo", "would open the download page");
  return {};
}

Answer PageDemo::ExitAction(const Params&) {
  zulLog::Log("pagedemo", "would quit");
  return redirect("/?n=Velmar.client.tevWebView.WebView.LoginPage&HideInitWrapper=true");
}

namespace {

void respond(zulHttp::Context& c, Answer a) {
  // The code, content type and body of the Answer are dropped for a redirect.
  if (!a.location.empty()) return c.Redirect(a.location);
  c.response.code = a.code;
  // An empty contentType leaves the header unset.
  if (!a.contentType.empty()) zulHttp::HeaderSet(c.response.header, "Content-Type", a.contentType);
  c.response.SetBody(std::move(a.body));
}

Params paramsOf(zulHttp::Context& c) {
  c.request.MustParseInput();
  return Params(c.request.inMap.begin(), c.request.inMap.end());
}

}  // namespace

void WebView::respondWith(zulHttp::Context& c, Answer (PageDemo::*action)(const Params&)) {
  // The parameters are parsed before the action takes demo_'s lock.
  respond(c, (demo_.*action)(paramsOf(c)));
}

void PageDemoController::Select(zulHttp::Context& c) {
  respond(c, demo_.Select(paramsOf(c)));
}

void PageDemoController::LaunchUrl(zulHttp::Context& c) {
  // Each call asks the runner for a new launch URL; no PageDemo state is read.
  respond(c, json("{\"url\":" + zulJson::Quote(runner_.NewLaunchUrl()) + "}"));
}

}  // namespace tevPageDemo
