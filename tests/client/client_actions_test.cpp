// The pages' actions as the program runs them: the application object with its
// real control server, controller runner, session state in a temporary store
// and tunnel client, against the real devserver (name lookup, account service,
// analytics collector) and two VPN servers of the tunnel protocol on loopback.
// Requests go over HTTP as the page scripts send them.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "Velmar/client/kvdb/kvdb.h"
#include "Velmar/client/tevCommon/tevCommon.h"
#include "Velmar/client/tevWinUI/tevApplication/tevApplicationTestSupport.h"
#include "devserver/tests/devserverProcess.h"
#include "zul/zulConsole/zulConsole.h"
#include "zul/zulNet/zulHttp/zulHttpTesting/zulHttpTesting.h"
#include "zul/zulRand/zulRand.h"
#include "zul/zulTesting/zulTesting.h"
#include "zul/zulXss/zulXss.h"

namespace {

using namespace tevApplication::testing;
using tevApplication::Application;
using tevApplication::Options;
using zulTesting::WaitUntil;

// The refusal text for a password that doesn't match; page calls also answer with it once the
// stored password stops working.
constexpr const char* kWrong = "邮箱与密码不匹配，请重新输入";
// Where the actions redirect after login, connect, disconnect and the China route switch.
constexpr const char* kConnectPage = "?n=Velmar.client.tevWebView.WebView.ConnectPage";
// Where logout and an ended session send the pages, with the splash hidden.
constexpr const char* kLoginPage =
    "?n=Velmar.client.tevWebView.WebView.LoginPage&HideInitWrapper=true";
// The space makes the form's query escaping matter.
constexpr const char* kPassword = "pass word 1";

// An answer without a Location header gives an empty string here, which the refused one-time link
// is checked against.
std::string location(const zulHttp::ClientResponse& r) {
  return zulHttp::HeaderGet(r.header, "Location");
}

// Each value is query-escaped, so spaces, '+' and '@' in user names and passwords reach the action
// intact.
std::string loginForm(const std::string& user, const std::string& password) {
  return "UserName=" + zulHttp::QueryEscape(user) + "&Password=" + zulHttp::QueryEscape(password);
}

// Each test gets its own application, temporary store, tunnel servers and recording window. Only
// the devserver is shared, so tests make fresh accounts and compare analytics counts with a count
// taken first.
class ClientActions : public ::testing::Test {
 protected:
  // One devserver serves the whole suite and is started once; its log is printed if it fails to
  // start.
  static void SetUpTestSuite() {
    server_ = new devserverTest::DevServer();
    ASSERT_TRUE(server_->Started()) << server_->Log();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void TearDown() override {
    // The application goes first, while the tunnel servers, window and data directory it uses
    // still exist.
    app.reset();
    // A process-wide flag, reset so that hiding the update offer in one test doesn't hide it in
    // the next.
    tevCommon::ShowUpdateMessage = true;
  }

  // A new account for this test (the devserver is shared by the suite).
  std::string NewUser(const std::string& extra = "") {
    // Four random bytes in hex make the name unique on the shared devserver, and extra goes before
    // the domain, as "+x" does to test escaping. The account gets 1G of transfer, shown as 1.00
    // GB, and kPassword is fed to the admin command on standard input.
    std::string user = "u" + zulRand::MustCryptoRandHex(4) + extra + "@example.com";
    auto made = server_->Admin({"create-user", user, "--test-transfer", "1G"},
                               std::string(kPassword) + "\n");
    EXPECT_EQ(made.ExitCode, 0) << made.Output;
    return user;
  }

  Options TestOptions() {
    Options o;
    // All stored state lives under the test's temporary directory.
    o.DataDirectory = data.Str() + "/cache";
    o.LookupEndpoints = {"http://127.0.0.1:" + std::to_string(server_->Ports().Lookup) + "/"};
    // Port 0 lets the system pick a free port for the control server.
    o.ListenAddr = "127.0.0.1:0";
    // Analytics go to the devserver's collector, which Hits reads back.
    o.Analytics = {"UA-12345678-9", "UA-12345678-9c0ffee00-1111-4222-8333-444455556666",
                   "127.0.0.1:" + std::to_string(server_->Ports().Collect)};
    o.NewVpnClientRequest = tunnel.Factory();
    o.Window = window.Shell();
    // The opener and the driver check can be called from the application's threads, hence mu.
    o.OpenBrowser = [this](const std::string& url) -> zulErr::Status {
      std::lock_guard l(mu);
      opened.push_back(url);
      return {};
    };
    o.CheckWinVpnDrive = [this] {
      std::lock_guard l(mu);
      return driverInstalled;
    };
    // With this set, the main page includes the followStatus script that the login test looks for.
    o.PagesFollowStatus = true;
    o.ExitSignalsSeen = zulConsole::ExitSignalCount();
    return o;
  }

  void Start(Options o) {
    // pages is made only after Start succeeds. The default PageClient sends the page token, unlike
    // the stranger in WebPageOpeners.
    app = std::make_unique<Application>(std::move(o));
    auto st = app->Start();
    ASSERT_TRUE(st) << st.error().Message();
    pages = std::make_unique<PageClient>(PageClient{*app});
  }
  void Start() { Start(TestOptions()); }

  void Login(const std::string& user) {
    // A 200 answer is the only success; refusals come back as 500 with the message as the body.
    auto r = pages->Post(Api("LoginAction"), loginForm(user, kPassword));
    ASSERT_EQ(r.code, 200) << r.body;
  }
  // The tunnel client's current status as text, such as "Connected" or "DisConnected".
  std::string Status() { return app->Vpn().getCurrentStatus().String(); }

  // The analytics hits the devserver's collector holds, as "ec ea" texts.
  static std::vector<std::string> Hits() {
    // Parsing without exceptions means a body that isn't JSON gives an empty list, so a wait
    // simply keeps polling.
    auto r = zulHttpTesting::Fetch(server_->Ports().Collect, "GET", "/collect/hits");
    std::vector<std::string> out;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (j.is_discarded()) return out;
    for (auto& h : j["Hits"]) {
      // Params missing from a hit read as empty text.
      out.push_back(h["Params"].value("ec", "") + " " + h["Params"].value("ea", ""));
    }
    return out;
  }
  // Counts exact matches. The collector keeps the hits of every test in the suite, so tests
  // compare with a count taken beforehand.
  static size_t CountHits(const std::string& hit) {
    auto all = Hits();
    return static_cast<size_t>(std::count(all.begin(), all.end(), hit));
  }
  std::vector<std::string> Opened() {
    std::lock_guard l(mu);
    return opened;
  }

  static devserverTest::DevServer* server_;
  TempDir data;
  TunnelServers tunnel;
  RecordingWindow window;
  // Guards opened and driverInstalled, which the application's callbacks touch from its threads.
  std::mutex mu;
  std::vector<std::string> opened;
  bool driverInstalled = true;
  std::unique_ptr<Application> app;
  std::unique_ptr<PageClient> pages;
};
devserverTest::DevServer* ClientActions::server_ = nullptr;

TEST_F(ClientActions, LoginPageLoginAndTheMainPage) {
  Start();
  const std::string user = NewUser();
  // Before any login, the root shows the login page with its splash.
  auto first = pages->Get("/");
  EXPECT_EQ(first.code, 200);
  EXPECT_TRUE(Has(first.body, "<div class='InitWrapper '>")) << "the splash shows at start";
  EXPECT_TRUE(Has(pages->Get("/?HideInitWrapper=true").body, "InitWrapper  HideInitWrapper "));

  struct Refused {
    std::string form, text;
  } refused[] = {
      {loginForm(user, ""), "请输入密码"},
      {loginForm("", kPassword), "请输入用户名"},
      {loginForm(user, "wrong"), kWrong},
  };
  // Each refusal (empty password, empty user name, wrong password) answers 500 with its text as
  // the body and leaves no user stored.
  for (const auto& r : refused) {
    auto a = pages->Post(Api("LoginAction"), r.form);
    EXPECT_EQ(a.code, 500) << r.form;
    EXPECT_EQ(a.body, r.text) << r.form;
    EXPECT_FALSE(tevCommon::GetFrontUserInfo()) << "nothing stored: " << r.form;
  }

  auto ok = pages->Post(Api("LoginAction"), loginForm(user, kPassword));
  EXPECT_EQ(ok.code, 200);
  // A successful login answers with a JSON redirect to the connect page, not an HTTP redirect.
  EXPECT_EQ(ok.body, std::string(R"({"type":"redirect","msg":"","url":")") + kConnectPage + "\"}");
  auto stored = tevCommon::GetFrontUserInfo();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Username, user);
  EXPECT_EQ(stored->DeviceId, tevCommon::MustGetWindowsUUID()) << "logged in with this machine";

  auto root = pages->Get("/");
  // Once a user is logged in, the root redirects to the main page.
  EXPECT_EQ(root.code, 302);
  EXPECT_EQ(location(root), kConnectPage);
  auto main = pages->Get(std::string("/") + kConnectPage);
  EXPECT_EQ(main.code, 200);
  EXPECT_TRUE(Has(main.body, "<div class=\"UserInfo WrapperPanel\">" + user + "</div>"));
  // The status a fresh installation shows: disconnected, no error, China outside the tunnel.
  const std::string shown =
      R"({"ConnectStatus":"DisConnected","LastError":"","IsChinaRoute":false})";
  EXPECT_TRUE(
      Has(main.body, "judgeStatus(" + shown + ");reloadTransfer();followStatus(" + shown + ");"))
      << "the page follows the status itself where no window reloads it";

  auto transfer = pages->Get(Api("GetTransferHtml"));
  EXPECT_EQ(transfer.code, 200);
  auto j = nlohmann::json::parse(transfer.body, nullptr, false);
  // The answer carries exactly one field, Html.
  ASSERT_TRUE(j.is_object() && j.size() == 1 && j.contains("Html")) << transfer.body;
  EXPECT_TRUE(
      Has(j["Html"].get<std::string>(), "剩余流量：<span class=\"DataLeft\">1.00 GB</span>"))
      << j["Html"];
}

TEST_F(ClientActions, LoginWithoutTheLookupServiceShowsTheNetworkText) {
  auto o = TestOptions();
  // This server answers every request with a default Answer, so the lookup at login fails.
  zulHttpTesting::Server dead(
      [](const zulHttpTesting::Received&) { return zulHttpTesting::Answer{}; });
  const std::string url = dead.Url();
  o.LookupEndpoints = {url};
  Start(std::move(o));
  auto r = pages->Post(Api("LoginAction"), loginForm("a@example.com", kPassword));
  EXPECT_EQ(r.code, 500);
  // The network text comes first, followed by the tag of the step that failed.
  EXPECT_TRUE(r.body.starts_with("当前网络不可用，请检查您的网络设置\n[QordnsEnsureInit] "))
      << r.body;
}

TEST_F(ClientActions, ConnectAndDisconnectReportEveryStatus) {
  Start();
  Login(NewUser());
  // Counted before connecting, because earlier tests add to the shared collector.
  const size_t hitsBefore = CountHits("连接 打开国内访问连接成功");
  auto connect = pages->Post(Api("ConnectAction"));
  EXPECT_EQ(connect.code, 302);
  EXPECT_EQ(location(connect), kConnectPage);
  // ConnectAction answers only after the attempt, so the status is final when the redirect
  // arrives.
  EXPECT_EQ(Status(), "Connected") << "the action answers after the attempt";
  EXPECT_EQ(tevCommon::GetUiStatus().ConnectStatus.String(), "Connected");

  // The request: the stored user's id and secret, China kept outside the
  // tunnel on a fresh installation, the two servers of the looked-up address.
  auto inputs = tunnel.Inputs();
  ASSERT_EQ(inputs.size(), 1u);
  auto stored = tevCommon::GetFrontUserInfo();
  EXPECT_EQ(inputs[0].UserId, stored->Id);
  EXPECT_EQ(inputs[0].UserSk, stored->Sk);
  // No route choice is stored yet, so China stays outside the tunnel.
  EXPECT_TRUE(inputs[0].IsChinaNotRoute);
  auto addrs = app->WebView().GetInOutChinaServerAddr();
  ASSERT_TRUE(addrs);
  EXPECT_EQ(*addrs, (std::pair<std::string, std::string>{"127.0.0.1:31004", "127.0.0.1:31005"}));
  auto dialed = tunnel.Dialed();
  // The two servers may be dialled in either order.
  std::sort(dialed.begin(), dialed.end());
  EXPECT_EQ(dialed, (std::vector<std::string>{"127.0.0.1:31004", "127.0.0.1:31005"}));

  EXPECT_EQ(window.Calls(), (std::vector<std::string>{"UpdateStatus Connecting",
                                                      "UpdateStatus Connected", "RefreshPage"}));
  // The hit may arrive after the answer, hence the wait.
  EXPECT_TRUE(WaitUntil([&] { return CountHits("连接 打开国内访问连接成功") == hitsBefore + 1; }))
      << "one event, China outside the tunnel";

  auto status = pages->Get(Api("GetUiStatus"));
  EXPECT_EQ(status.body, R"({"ConnectStatus":"Connected","LastError":"","IsChinaRoute":false})");

  // Cleared so that only the disconnect's calls are compared.
  window.Clear();
  auto disconnect = pages->Post(Api("DisconnectAction"));
  EXPECT_EQ(disconnect.code, 302);
  EXPECT_EQ(location(disconnect), kConnectPage);
  EXPECT_EQ(Status(), "DisConnected");
  // The device the connection opened is closed by the disconnect.
  EXPECT_TRUE(tunnel.LastDevice()->Closed());
  EXPECT_EQ(window.Calls(), (std::vector<std::string>{"UpdateStatus DisConnecting",
                                                      "UpdateStatus DisConnected", "RefreshPage"}));
}

TEST_F(ClientActions, ChinaRouteSwitch) {
  Start();
  Login(NewUser());
  const size_t inside = CountHits("连接 连接成功");
  const size_t outside = CountHits("连接 打开国内访问连接成功");
  // Off -> on while disconnected: stored, then a connection with China inside.
  auto on = pages->Post(Api("SetIsChinaNotRouteAction&isChinaRoute=true"));
  EXPECT_EQ(on.code, 302);
  EXPECT_EQ(location(on), kConnectPage);
  EXPECT_EQ(kvdb::GetDefaultStorage()->Get("IsChinaRoute").value_or(""), "true");
  EXPECT_EQ(Status(), "Connected");
  ASSERT_EQ(tunnel.Inputs().size(), 1u);
  EXPECT_FALSE(tunnel.Inputs()[0].IsChinaNotRoute);
  EXPECT_TRUE(WaitUntil([&] { return CountHits("连接 连接成功") == inside + 1; }));

  // The same value while connected: no disconnect, the tunnel stays.
  window.Clear();
  const size_t devices = tunnel.DeviceCount();
  // "1" parses as true, the value already stored, so nothing reconnects.
  EXPECT_EQ(pages->Post(Api("SetIsChinaNotRouteAction&isChinaRoute=1")).code, 302);
  EXPECT_EQ(Status(), "Connected");
  EXPECT_EQ(tunnel.DeviceCount(), devices);
  EXPECT_FALSE(window.Has("UpdateStatus DisConnecting"));

  // On -> off while connected: disconnect, then connect with China outside.
  window.Clear();
  // "False" parses as false; the change tears the tunnel down and opens a new device.
  EXPECT_EQ(pages->Post(Api("SetIsChinaNotRouteAction&isChinaRoute=False")).code, 302);
  EXPECT_EQ(Status(), "Connected");
  EXPECT_EQ(tunnel.DeviceCount(), devices + 1);
  EXPECT_TRUE(tunnel.Inputs().back().IsChinaNotRoute);
  EXPECT_EQ(window.Calls(),
            (std::vector<std::string>{"UpdateStatus DisConnecting", "UpdateStatus DisConnected",
                                      "UpdateStatus Connecting", "UpdateStatus Connected",
                                      "RefreshPage"}));
  EXPECT_TRUE(WaitUntil([&] { return CountHits("连接 打开国内访问连接成功") == outside + 1; }))
      << "the event follows the choice stored when the status arrived";

  // A missing parameter and a value ParseBool refuses both answer 500 with their text.
  for (auto [query, text] :
       {std::pair{"", "Need isChinaRoute parameter"},
        std::pair{"&isChinaRoute=yes", "[ParseBool] parsing \"yes\": invalid syntax"}}) {
    auto r = pages->Post(Api(std::string("SetIsChinaNotRouteAction") + query));
    EXPECT_EQ(r.code, 500);
    EXPECT_EQ(r.body, text);
  }
  // Still false from the last accepted value.
  EXPECT_FALSE(tevCommon::GetIsChinaRoute()) << "a refused value changes nothing";
}

TEST_F(ClientActions, PasswordChangedElsewhereEndsTheSession) {
  Start();
  const std::string user = NewUser();
  Login(user);
  // Set before connecting, to check that ending the session keeps it.
  tevCommon::MustSetIsChinaRoute(true);
  EXPECT_EQ(pages->Post(Api("ConnectAction")).code, 302);
  ASSERT_EQ(Status(), "Connected");
  // The password changes only on the devserver; the client still holds the old credentials.
  auto changed = server_->Admin({"set-password", user}, "pass word 2\n");
  ASSERT_EQ(changed.ExitCode, 0) << changed.Output;

  // The next call that reaches the account service finds the credentials refused. It answers 200
  // with kWrong in a Msg field, disconnects and forgets the user.
  auto r = pages->Get(Api("GetTransferHtml"));
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, std::string(R"({"Msg":")") + kWrong + "\"}");
  EXPECT_EQ(Status(), "DisConnected");
  EXPECT_FALSE(tevCommon::GetFrontUserInfo());
  EXPECT_TRUE(tevCommon::GetIsChinaRoute()) << "the route choice survives";
  auto root = pages->Get("/");
  EXPECT_EQ(root.code, 200);
  EXPECT_TRUE(Has(root.body, "class=\"LoginForm\""));
  // With nobody stored, the same call now redirects to the login page.
  auto again = pages->Get(Api("GetTransferHtml"));
  EXPECT_EQ(again.code, 302);
  EXPECT_EQ(location(again), kLoginPage);
}

TEST_F(ClientActions, LogoutDisconnectsAndExitDoesNot) {
  Start();
  Login(NewUser());
  tevCommon::MustSetIsChinaRoute(true);
  const std::string machine = tevCommon::MustGetWindowsUUID();
  EXPECT_EQ(pages->Post(Api("ConnectAction")).code, 302);
  // Logout is a GET. It disconnects and forgets the user, but keeps the route choice and the
  // machine id.
  auto logout = pages->Get(Api("LogoutAction"));
  EXPECT_EQ(logout.code, 302);
  EXPECT_EQ(location(logout), kLoginPage);
  EXPECT_EQ(Status(), "DisConnected");
  EXPECT_FALSE(tevCommon::GetFrontUserInfo());
  EXPECT_TRUE(tevCommon::GetIsChinaRoute());
  EXPECT_EQ(tevCommon::MustGetWindowsUUID(), machine);

  // Without a stored user, ConnectAction goes to the login page and opens no device; the one
  // device counted is from the first connection.
  auto noUser = pages->Post(Api("ConnectAction"));
  EXPECT_EQ(location(noUser), kLoginPage) << "nobody to connect";
  EXPECT_EQ(tunnel.DeviceCount(), 1u);

  Login(NewUser());
  EXPECT_EQ(pages->Post(Api("ConnectAction")).code, 302);
  window.Clear();
  // Exit only tells the window to quit; the tunnel is left as it is.
  auto exit = pages->Post(Api("ExitAction"));
  EXPECT_EQ(exit.code, 302);
  EXPECT_EQ(location(exit), "/?n=Velmar.client.tevWebView.WebView.LoginPage&HideInitWrapper=true");
  EXPECT_EQ(window.Calls(), std::vector<std::string>{"Exit"});
  EXPECT_EQ(Status(), "Connected") << "quitting does not disconnect first";
}

TEST_F(ClientActions, WebPageOpeners) {
  Start();
  const std::string site = "http://127.0.0.1:" + std::to_string(server_->Ports().Web);
  // The site address arrives from the devserver after start, hence the wait.
  ASSERT_TRUE(WaitUntil([&] { return tevCommon::GetOfficialWebsiteUrl() == site; }));
  auto official = pages->Get(Api("OpenOfficialWebsite"));
  EXPECT_EQ(official.code, 302);
  EXPECT_EQ(location(official), "/");
  EXPECT_EQ(Opened(), std::vector<std::string>{site + "/windowsRegister"});

  // Before login no user is stored, which the action reports as "key not exist".
  auto nobody = pages->Get(Api("OpenPageOnWeb&Web=ProductPage"));
  EXPECT_EQ(nobody.code, 500);
  EXPECT_EQ(nobody.body, "key not exist");
  EXPECT_EQ(pages->Get(Api("OpenPageOnWeb")).body, "Need Web parameter");

  // The '+' in the name checks that the product page's query is escaped.
  const std::string user = NewUser("+x");
  Login(user);
  auto u = *tevCommon::GetFrontUserInfo();
  auto product = pages->Get(Api("OpenPageOnWeb&Web=ProductPage"));
  EXPECT_EQ(product.code, 302);
  EXPECT_EQ(location(product), "/");
  ASSERT_EQ(Opened().size(), 2u);
  const std::string link = Opened()[1];
  // The browser gets a one-time link on the local pages server instead of the product page's
  // address with the secret in it.
  EXPECT_TRUE(link.starts_with(app->PagesUrl() + "/once/")) << link;
  EXPECT_FALSE(Has(link, u.Sk)) << "the secret stays off the browser's command line";

  // Read off the opener's command line by another local user: without the
  // page token it is refused and stays good for the user's browser.
  PageClient stranger{*app, false};
  const std::string target = link.substr(app->PagesUrl().size());
  auto stolen = stranger.Get(target);
  EXPECT_EQ(stolen.code, 403);
  EXPECT_FALSE(Has(stolen.body, u.Sk));
  EXPECT_TRUE(location(stolen).empty());
  // The system browser, which took the launch code, follows it once.
  PageClient& browser = *pages;
  // With the token, the link redirects once to the product page, each query value escaped with
  // zulXss::Urlv.
  auto follow = browser.Get(target);
  EXPECT_EQ(follow.code, 302);
  EXPECT_EQ(location(follow),
            site + "/?n=Pallowin.tevFront.FrontUser.ProductPage&Id=" + zulXss::Urlv(u.Id) +
                "&Sk=" + zulXss::Urlv(u.Sk) + "&UserName=" + zulXss::Urlv(user));
  EXPECT_TRUE(Has(location(follow), "%2Bx%40example.com"));
  EXPECT_EQ(browser.Get(target).code, 403) << "a link works once";

  // The Url parameter is not followed: the site's fixed download page opens and the answer is
  // empty.
  auto download = pages->Post(Api("OpenDownloadPage&Url=http%3A%2F%2Fevil.example%2F"));
  EXPECT_EQ(download.code, 200);
  EXPECT_EQ(download.body, "");
  EXPECT_EQ(Opened().back(), site + "/?n=Pallowin.tevFront.Front.DownloadWindowsPage");
}

TEST_F(ClientActions, UpdateOfferUntilPostponed) {
  // Version 48 on the shared devserver makes the client offer an update; the test sets 47 again at
  // its end.
  auto set = server_->Admin({"set-update", "windows", "--version", "48", "--info", "新版本"});
  ASSERT_EQ(set.ExitCode, 0) << set.Output;
  Start();
  Login(NewUser());
  EXPECT_TRUE(Has(pages->Get(std::string("/") + kConnectPage).body, "UpdateBox  ShowUpdateBox "));
  // HideUpdate postpones the offer, so the main page stops showing the box.
  auto hide = pages->Post(Api("HideUpdate"));
  EXPECT_EQ(hide.code, 200);
  EXPECT_EQ(hide.body, "");
  EXPECT_FALSE(Has(pages->Get(std::string("/") + kConnectPage).body, "ShowUpdateBox"));
  auto back = server_->Admin({"set-update", "windows", "--version", "47"});
  ASSERT_EQ(back.ExitCode, 0) << back.Output;
}

TEST_F(ClientActions, DriverCheckBeforeConnecting) {
  Start();
  Login(NewUser());
  // Each round starts disconnected, since the previous round disconnects at its end.
  for (bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "driver installed" : "driver missing");
    {
      std::lock_guard l(mu);
      driverInstalled = installed;
    }
    const size_t before = tunnel.DeviceCount();
    std::string statusAtInstall = "<not asked>";
    // Records the status at the moment the window is asked to install the driver; the lambda
    // refers to this round's local.
    window.onInstall = [&] { statusAtInstall = Status(); };
    window.Clear();
    auto r = pages->Post(Api("ConnectAction"));
    EXPECT_EQ(r.code, 302);
    EXPECT_EQ(location(r), kConnectPage);
    // The window is asked to install the driver only when the check reports it missing.
    EXPECT_EQ(window.Has("InstallVpnDriver"), !installed);
    if (!installed) {
      EXPECT_EQ(statusAtInstall, "DisConnected") << "asked before connecting";
    }
    EXPECT_EQ(Status(), "Connected") << "connects after the installation too";
    EXPECT_EQ(tunnel.DeviceCount(), before + 1);
    EXPECT_EQ(pages->Post(Api("DisconnectAction")).code, 302);
  }
  // Dropped so that, after the loop, the window keeps no lambda referring to the loop's local.
  window.onInstall = nullptr;
}

// A failed connection reaches the user through the status: the mapped text is
// the last error, the window is told through the error callback, and the page
// shows it.
TEST_F(ClientActions, ConnectFailureIsShownThroughTheStatus) {
  Start();
  Login(NewUser());
  // The next tunnel device fails to open with this text, which the client maps to
  // EstablishTunError.
  tunnel.FailDevice("can not found tap guid");
  auto r = pages->Post(Api("ConnectAction"));
  EXPECT_EQ(r.code, 302);
  EXPECT_EQ(location(r), kConnectPage);
  EXPECT_EQ(Status(), "DisConnected");
  EXPECT_EQ(app->Vpn().getLastError(), "EstablishTunError");
  // If the check fails, the message lists every recorded window call.
  EXPECT_TRUE(window.Has("UpdateStatus DisConnected EstablishTunError")) << [&] {
    std::string all;
    for (auto& c : window.Calls()) all += c + "; ";
    return all;
  }();
  // The page's initial script carries the last error.
  EXPECT_TRUE(Has(
      pages->Get(std::string("/") + kConnectPage).body,
      R"(judgeStatus({"ConnectStatus":"DisConnected","LastError":"EstablishTunError","IsChinaRoute":false}))"));
}

}  // namespace
