/*
 * Tests drive the runner either through a real server on a loopback port the system picks, or by
 * calling ServeHTTP on a hand-built Context after SetListenAddress. The fixture hands its
 * ManualNow clock to the runner, so code lifetimes are tested by advancing it by hand. get sends a
 * request without the secret cookie, and page adds it. pathOf strips the server prefix from URLs
 * made by NewLaunchUrl and NewOneTimeRedirect. keepsSecret checks that the token shows in no
 * header or body of an answer.
 */
#include "zul/zulControllerRunner/zulControllerRunner.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "zul/zulLog/zulLog.h"
#include "zul/zulNet/zulHttp/zulHttpClient.h"
#include "zul/zulTesting/zulTesting.h"
#include "zul/zulView/zulViewResource/Generated/Generated.h"
#include "zul/zulView/zulViewResource/zulViewTestResource/zulViewTestResource.h"
#include "zul/zulView/zulWeb/jquery/jquery.h"

namespace {

using zulControllerRunner::Action;
using zulControllerRunner::Page;
using zulHttp::Context;
using zulHttp::HeaderGet;

// The prefix of every WebView API name; the tests append a method name.
const std::string kApi = "Velmar.client.tevWebView.WebView.";

// A controller of the client's package and type name with one method of each
// behaviour the server has to get right.
struct WebView {
  static constexpr std::string_view kPackagePath = "Velmar/client/tevWebView";
  static constexpr std::string_view kTypeName = "WebView";
  // Six pages and one action: ConnectAction alone exercises the action checks.
  static constexpr auto ControllerMethods() {
    return std::array{
        Page("LoginPage", &WebView::LoginPage),
        Page("ConnectPage", &WebView::ConnectPage),
        Page("Tiny", &WebView::Tiny),
        Page("Echo", &WebView::Echo),
        Page("RedirectThenWrite", &WebView::RedirectThenWrite),
        Page("NeedUser", &WebView::NeedUser),
        Action("ConnectAction", &WebView::ConnectAction),
    };
  }

  void LoginPage(Context& c) {
    c.WriteString("<!DOCTYPE html><html><body>login page</body></html>");
  }
  // 300 rows make the body large enough to be gzipped, while Tiny's ten bytes are not.
  void ConnectPage(Context& c) {
    std::string page = "<!DOCTYPE html><html><body>";
    for (int i = 0; i < 300; ++i)
      page += "<div class=\"row\">剩余流量 " + std::to_string(i) + "M</div>\n";
    c.WriteString(page + "</body></html>");
  }
  void Tiny(Context& c) { c.WriteString("0123456789"); }
  // Used to show that InStr takes the first of repeated values ("k=a&k=b" gives "a") and that a
  // form body beats the query.
  void Echo(Context& c) { c.WriteString("k=" + c.InStr("k")); }
  // Writing after the redirect raises the storage mix failure, which PanicHandler answers with a
  // 500.
  void RedirectThenWrite(Context& c) {
    c.Redirect("/");
    c.WriteString("more");
  }
  // MustInStr raises when "username" is missing, which gives the 500 "Need username parameter".
  void NeedUser(Context& c) { c.WriteString(c.MustInStr("username")); }
  // Counts its calls so that the refusal tests can prove the action never ran.
  void ConnectAction(Context& c) {
    ++connects;
    c.Redirect("?n=" + kApi + "ConnectPage&from=connect");
  }

  // Atomic because handlers run on the server's tasks while the test reads it.
  std::atomic<int> connects = 0;
};

Generated::Generated& resourceSet() {
  // Built once per process; it supplies jsFileName for the resource test.
  static Generated::Generated set({&jquery::GetPackage(), &zulViewTestResource::GetPackage()});
  set.Init();
  return set;
}

// A clock the tests move by hand.
struct ManualNow {
  // Milliseconds since the steady clock's epoch; the clock starts at 0 and only differences matter
  // to the code lifetimes.
  std::atomic<std::int64_t> ms{0};
  zulControllerRunner::ControllerRunner::NowFunction Fn() {
    return [this] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms.load()));
    };
  }
  void Advance(std::chrono::milliseconds d) { ms += d.count(); }
};

// True when the secret appears nowhere in the answer.
bool keepsSecret(const zulHttp::ClientResponse& r, const std::string& token) {
  if (r.body.find(token) != std::string::npos) return false;
  for (const auto& [name, values] : r.header) {
    for (const auto& v : values) {
      if (v.find(token) != std::string::npos) return false;
    }
  }
  return true;
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner.RegisterController(view);
    // Port 0 lets the system pick one; host is then built from the real port and matches the
    // runner's first allowed host.
    auto s = runner.Listen("127.0.0.1:0");
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
    host = "127.0.0.1:" + std::to_string(server->Port());
  }

  // A request without the secret.
  zulHttp::ClientResponse get(const std::string& target,
                              const std::vector<std::string>& headers = {},
                              const std::string& hostHeader = "") {
    auto r = zulHttp::Exchange(
        host, {zulHttp::GetRequest(target, hostHeader.empty() ? host : hostHeader, headers)});
    // A failed exchange fails the test and returns an empty answer, so the later checks fail
    // instead of crashing.
    EXPECT_TRUE(r) << r.error().Message();
    return r ? (*r)[0] : zulHttp::ClientResponse{};
  }
  // The same from the window, which holds the secret.
  zulHttp::ClientResponse page(const std::string& target, std::vector<std::string> headers = {},
                               const std::string& hostHeader = "") {
    headers.push_back(tokenCookie());
    return get(target, headers, hostHeader);
  }
  std::string tokenCookie() {
    // "other=1" comes first so that carriesToken has to skip a foreign pair.
    return "Cookie: other=1; " + runner.TokenCookieName() + "=" + runner.Token();
  }
  // The path of a URL of this server.
  std::string pathOf(const std::string& url) {
    std::string prefix = "http://" + host;
    EXPECT_TRUE(url.starts_with(prefix)) << url;
    return url.substr(prefix.size());
  }

  // Members are built in order and destroyed in reverse: the clock exists before the runner takes
  // its Fn, and the server goes first, before the runner and the view it calls.
  ManualNow clock;
  WebView view;
  zulControllerRunner::ControllerRunner runner{clock.Fn()};
  std::unique_ptr<zulHttp::Server> server;
  std::string host;
};

TEST(zulControllerRunner, ApiNamesComeFromPackagePathTypeAndMethod) {
  zulControllerRunner::ControllerRunner r;
  auto v = std::make_shared<WebView>();
  r.RegisterController(v);
  // Seven names for seven table entries.
  EXPECT_EQ(r.ApiNames().size(), WebView::ControllerMethods().size());
  EXPECT_TRUE(r.Has("Velmar.client.tevWebView.WebView.LoginPage"));
  EXPECT_TRUE(r.Has("Velmar.client.tevWebView.WebView.ConnectAction"));
  // Only the dotted form is registered; the slash form of the package path is not.
  EXPECT_FALSE(r.Has("Velmar/client/tevWebView.WebView.LoginPage"));
  EXPECT_EQ(zulControllerRunner::TypeFullName("a/b/c", "T"), "a.b.c.T");
  EXPECT_EQ(r.EnterPointApiName, "Velmar.client.tevWebView.WebView.LoginPage");

  // A later registration of a name replaces the earlier one.
  r.Register(kApi + "LoginPage", zulControllerRunner::Kind::Page,
             [](Context& c) { c.WriteString("replaced"); });
  // No socket: setting the address by hand fills the allowed hosts and the cookie name that
  // ServeHTTP checks.
  r.SetListenAddress("127.0.0.1", 51943);
  Context c;
  c.request.method = "GET";
  c.request.urlObj = zulHttp::ParseRequestTarget("/").value();
  zulHttp::HeaderSet(c.request.header, "Host", "127.0.0.1:51943");
  zulHttp::HeaderSet(c.request.header, "Cookie", r.TokenCookieName() + "=" + r.Token());
  // No "n", so the entry point is used, and it now names the replaced handler.
  r.ServeHTTP(c);
  EXPECT_EQ(c.response.Body(), "replaced");
  // Launch URLs and one-time links need the bound address.
  zulControllerRunner::ControllerRunner unbound;
  // The unbound runner has no allowed hosts, so newCode raises; PanicToError turns that into a
  // failure.
  EXPECT_FALSE(zulErr::PanicToError([&] { unbound.NewLaunchUrl(); }));
}

// A table of every kind of entry: a member, a function, a function made from a
// template, and a lambda that captures nothing.
struct Callables {
  static constexpr std::string_view kPackagePath = "zul/test";
  static constexpr std::string_view kTypeName = "Callables";
  static constexpr auto ControllerMethods() {
    return std::array{
        Page("Member", &Callables::Member),
        Page("Function", &function),
        Page("Template", &fromTemplate<&Callables::greeting>),
        Page<Callables>("Lambda",
                        [](Callables& self, Context& c) { c.WriteString("lambda " + self.who); }),
    };
  }
  void Member(Context& c) { c.WriteString("member " + who); }
  static void function(Callables& self, Context& c) { c.WriteString("function " + self.who); }
  template <std::string Callables::*text>
  static void fromTemplate(Callables& self, Context& c) {
    c.WriteString(self.*text + " " + self.who);
  }
  std::string who = "me";
  std::string greeting = "template";
};

TEST(zulControllerRunner, TableEntriesMayBeAnyFunctionOfTheController) {
  Callables obj;
  obj.who = "you";  // the registered object is the one called, not a copy
  zulControllerRunner::ControllerRunner r;
  r.RegisterController(obj);
  r.SetListenAddress("127.0.0.1", 51943);
  // Each case names one entry of the Callables table through "n".
  for (std::string name : {"Member", "Function", "Template", "Lambda"}) {
    Context c;
    c.request.method = "GET";
    c.request.urlObj = zulHttp::ParseRequestTarget("/?n=zul.test.Callables." + name).value();
    zulHttp::HeaderSet(c.request.header, "Host", "127.0.0.1:51943");
    zulHttp::HeaderSet(c.request.header, "Cookie", r.TokenCookieName() + "=" + r.Token());
    r.ServeHTTP(c);
    // For example "Member" gives "member you": the first letter is lowered to match what the
    // method writes.
    std::string want = name == "Template" ? "template you" : name + " you";
    want[0] = static_cast<char>(std::tolower(want[0]));
    EXPECT_EQ(c.response.Body(), want) << name;
  }
}

TEST(zulControllerRunner, ListenServesUntilClosed) {
  WebView view;
  zulControllerRunner::ControllerRunner r;
  r.RegisterController(view);
  auto server = r.Listen("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error().Message();
  ASSERT_FALSE(r.AllowedHosts().empty());
  std::string host = r.AllowedHosts()[0];  // "127.0.0.1:<port>"
  // Any Host-valid request proves the server answers; a missing resource is a 404.
  auto page = zulHttp::Exchange(host, {zulHttp::GetRequest("/zulViewResource/none", host)});
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ((*page)[0].code, 404);
  // Refused because port_ is already set by the first Listen.
  auto second = r.Listen("127.0.0.1:0");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "[ControllerRunner.Listen] this runner already has a server");
  (*server)->Close();
  // After Close the port no longer answers.
  EXPECT_FALSE(zulHttp::Exchange(host, {zulHttp::GetRequest("/", host)}));
}

TEST_F(RunnerTest, EntryPointFaviconAndUnknownNames) {
  struct Case {
    std::string target;
    int code;
    std::string body;
  } cases[] = {
      {"/", 200, "<!DOCTYPE html><html><body>login page</body></html>"},
      {"/?n=", 200, "<!DOCTYPE html><html><body>login page</body></html>"},
      {"/favicon.ico", 404, "api not found"},
      {"/favicon.ico?n=" + kApi + "LoginPage", 200,
       "<!DOCTYPE html><html><body>login page</body></html>"},
      {"/?n=" + kApi + "NoSuchMethod", 404, "api not found"},
      {"/?n=Velmar.client.tevWebView.WebView", 404, "api not found"},
      {"/any/path?n=" + kApi + "Tiny", 200, "0123456789"},
      {"/?k=a&k=b&n=" + kApi + "Echo", 200, "k=a"},
  };
  for (const auto& k : cases) {
    auto r = page(k.target);
    EXPECT_EQ(r.code, k.code) << k.target;
    EXPECT_EQ(r.body, k.body) << k.target;
  }
  // A form body beats the query.
  auto r = zulHttp::Exchange(
      host, {zulHttp::PostRequest("/?n=" + kApi + "Echo&k=query", host,
                                  "application/x-www-form-urlencoded; text/html; charset=utf-8",
                                  "k=body", {tokenCookie()})});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].body, "k=body");
}

TEST_F(RunnerTest, LargePageIsGzippedAndTenBytesAreNot) {
  auto big = page("/?n=" + kApi + "ConnectPage", {"Accept-Encoding: gzip, deflate"});
  EXPECT_EQ(big.code, 200);
  // Content-Length is the compressed size, and the decompressed text is larger and holds the last
  // row, 299.
  EXPECT_EQ(HeaderGet(big.header, "Content-Encoding"), "gzip");
  EXPECT_EQ(HeaderGet(big.header, "Content-Length"), std::to_string(big.body.size()));
  EXPECT_EQ(HeaderGet(big.header, "Content-Type"), "text/html; charset=utf-8");
  auto plain = zulHttp::Gunzip(big.body);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_GT(plain->size(), big.body.size());
  EXPECT_NE(plain->find("剩余流量 299M"), std::string::npos);

  auto tiny = page("/?n=" + kApi + "Tiny", {"Accept-Encoding: gzip"});
  // No Content-Encoding for ten bytes even though gzip is accepted.
  EXPECT_FALSE(tiny.header.contains("Content-Encoding"));
  EXPECT_EQ(tiny.body, "0123456789");
  EXPECT_EQ(HeaderGet(tiny.header, "Content-Length"), "10");
}

TEST_F(RunnerTest, FailuresInsideActionsAreAnswered500WithTheirText) {
  auto mix = page("/?n=" + kApi + "RedirectThenWrite");
  EXPECT_EQ(mix.code, 500);
  // The failure's own text is the body, as plain text.
  EXPECT_EQ(mix.body, "[Response.WriteString] storageType mix with others old:byteList new:buffer");
  EXPECT_EQ(HeaderGet(mix.header, "Content-Type"), "text/plain; charset=utf-8");
  auto need = page("/?n=" + kApi + "NeedUser");
  EXPECT_EQ(need.code, 500);
  EXPECT_EQ(need.body, "Need username parameter");
  // The server keeps serving.
  EXPECT_EQ(page("/?n=" + kApi + "Tiny").body, "0123456789");
}

TEST_F(RunnerTest, WithoutTheSecretNothingButTheOpenTheProgramPage) {
  const std::string action = "/?n=" + kApi + "ConnectAction";
  struct Case {
    std::string name, target;
    std::vector<std::string> headers;
    std::string body;
  } cases[] = {
      {"root", "/", {}, std::string(zulControllerRunner::kOpenProgramPage)},
      {"page",
       "/?n=" + kApi + "ConnectPage",
       {},
       std::string(zulControllerRunner::kOpenProgramPage)},
      {"typed root",
       "/",
       {"Sec-Fetch-Site: none"},
       std::string(zulControllerRunner::kOpenProgramPage)},
      {"action", action, {}, std::string(zulControllerRunner::kPageExpiredText)},
      {"action of an old page",
       action,
       {"Sec-Fetch-Site: same-origin", "Origin: http://" + host},
       std::string(zulControllerRunner::kPageExpiredText)},
      {"wrong secret",
       action,
       {"Cookie: " + runner.TokenCookieName() + "=" + std::string(64, '0')},
       std::string(zulControllerRunner::kPageExpiredText)},
      {"unknown launch code",
       "/launch/0123456789abcdef0123456789abcdef",
       {},
       std::string(zulControllerRunner::kOpenProgramPage)},
      {"empty launch code", "/launch/", {}, std::string(zulControllerRunner::kOpenProgramPage)},
      {"unknown one-time link",
       "/once/0123",
       {},
       std::string(zulControllerRunner::kOpenProgramPage)},
  };
  for (const auto& k : cases) {
    auto r = get(k.target, k.headers);
    EXPECT_EQ(r.code, 403) << k.name;
    EXPECT_EQ(r.body, k.body) << k.name;
    // No answer without the secret may set the cookie, so none can hand it out.
    EXPECT_FALSE(r.header.contains("Set-Cookie")) << k.name;
    EXPECT_TRUE(keepsSecret(r, runner.Token())) << k.name;
  }
  auto post = zulHttp::Exchange(
      host, {zulHttp::PostRequest(action, host, "application/x-www-form-urlencoded", "")});
  ASSERT_TRUE(post);
  EXPECT_EQ((*post)[0].code, 403);
  EXPECT_TRUE(keepsSecret((*post)[0], runner.Token()));
  EXPECT_EQ(view.connects, 0);
  // The style sheet and images need no secret.
  EXPECT_EQ(get("/zulViewResource/nothing.css").body, "Not Found");
}

TEST_F(RunnerTest, ALaunchCodeGivesTheSecretOnceWithinItsLifetime) {
  EXPECT_EQ(runner.TokenCookieName(), "pallowinToken" + std::to_string(server->Port()));
  EXPECT_EQ(runner.Token().size(), 64u);
  std::string url = runner.NewLaunchUrl();
  EXPECT_TRUE(url.starts_with("http://" + host + "/launch/")) << url;
  EXPECT_EQ(url.find(runner.Token()), std::string::npos);
  // Opened by the program in the system browser: Sec-Fetch-Site "none".
  auto first = get(pathOf(url), {"Sec-Fetch-Site: none"});
  EXPECT_EQ(first.code, 302);
  EXPECT_EQ(HeaderGet(first.header, "Location"), "/");
  EXPECT_EQ(HeaderGet(first.header, "Set-Cookie"), runner.TokenCookieName() + "=" + runner.Token() +
                                                       "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(HeaderGet(first.header, "Cache-Control"), "no-store");
  // The secret opens the pages.
  EXPECT_EQ(page("/").body, "<!DOCTYPE html><html><body>login page</body></html>");

  // The same code a second time is refused: it was erased on use.
  auto again = get(pathOf(url));
  EXPECT_EQ(again.code, 403);
  EXPECT_TRUE(keepsSecret(again, runner.Token()));

  // Good up to its lifetime, not after it.
  std::string late = runner.NewLaunchUrl();
  std::string inTime = runner.NewLaunchUrl();
  EXPECT_NE(late, inTime);
  // Both codes were made at time 0: at 59 s inTime still works, and at 60 s late has expired
  // (expires <= now).
  clock.Advance(std::chrono::seconds(59));
  EXPECT_EQ(get(pathOf(inTime)).code, 302);
  clock.Advance(std::chrono::seconds(1));
  auto expired = get(pathOf(late));
  EXPECT_EQ(expired.code, 403);
  EXPECT_TRUE(keepsSecret(expired, runner.Token()));
  // A launch code is no one-time link, and the other way round.
  std::string launch = runner.NewLaunchUrl();
  std::string link = runner.NewOneTimeRedirect("https://example.com/");
  std::string launchCode = launch.substr(launch.rfind('/') + 1);
  std::string linkCode = link.substr(link.rfind('/') + 1);
  // Each code is refused under the other route.
  EXPECT_EQ(get("/once/" + launchCode).code, 403);
  EXPECT_EQ(get("/launch/" + linkCode).code, 403);
}

// The Linux program hands the browser a local file page that moves on to the
// launch URL: a page load from another site (a file's origin), which gets the
// cookie with a page that moves on to the root from this server, so that the
// root's load is same-origin and carries the SameSite=Strict cookie. Other
// loads from another site get nothing and leave the code unspent.
TEST_F(RunnerTest, ALaunchFromALocalFilePageIsAPageLoadOnly) {
  const std::string setCookie =
      runner.TokenCookieName() + "=" + runner.Token() + "; Path=/; HttpOnly; SameSite=Strict";
  const struct {
    std::string name;
    std::vector<std::string> headers;
    bool accepted;
  } cases[] = {
      {"the file page moves on",
       {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: document"},
       true},
      {"a page of another local port",
       {"Sec-Fetch-Site: same-site", "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: document"},
       true},
      {"in a frame of another site",
       {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: iframe"},
       false},
      {"an image of another site",
       {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: no-cors", "Sec-Fetch-Dest: image"},
       false},
      {"a script's fetch", {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: cors"}, false},
      {"a form of another site",
       {"Origin: http://evil.example", "Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate",
        "Sec-Fetch-Dest: document"},
       false},
      {"another local port's form",
       {"Origin: http://127.0.0.1:1", "Sec-Fetch-Site: same-site", "Sec-Fetch-Mode: navigate",
        "Sec-Fetch-Dest: document"},
       false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh code per case. An accepted load spends it, so a second use fails. A refused one is
    // stopped before takeCode, so the code still gives a 302 afterwards.
    const std::string url = runner.NewLaunchUrl();
    auto r = get(pathOf(url), k.headers);
    if (k.accepted) {
      EXPECT_EQ(r.code, 200);
      EXPECT_EQ(HeaderGet(r.header, "Set-Cookie"), setCookie);
      EXPECT_EQ(HeaderGet(r.header, "Cache-Control"), "no-store");
      EXPECT_EQ(r.body, zulControllerRunner::kLaunchOnwardPage);
      EXPECT_EQ(get(pathOf(url), {"Sec-Fetch-Site: none"}).code, 403) << "spent";
    } else {
      EXPECT_EQ(r.code, 403);
      EXPECT_TRUE(keepsSecret(r, runner.Token()));
      EXPECT_EQ(get(pathOf(url), {"Sec-Fetch-Site: none"}).code, 302) << "not spent";
    }
  }
  // Only the launch route: pages and actions still refuse other sites' loads.
  auto page = this->page(
      "/", {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: document"});
  EXPECT_EQ(page.code, 403);
  EXPECT_TRUE(page.body.starts_with("forbidden")) << page.body;
}

TEST_F(RunnerTest, ActionsOpenedFromOutsideThePagesAreRefused) {
  const std::string action = "/?n=" + kApi + "ConnectAction";
  // With the secret but Sec-Fetch-Site "none", the action is refused with its own text and never
  // runs.
  auto typed = page(action, {"Sec-Fetch-Site: none"});
  EXPECT_EQ(typed.code, 403);
  EXPECT_EQ(typed.body, zulControllerRunner::kActionFromOutsideText);
  EXPECT_EQ(view.connects, 0);
  // Pages may be opened so.
  EXPECT_EQ(page("/?n=" + kApi + "Tiny", {"Sec-Fetch-Site: none"}).body, "0123456789");
  // The pages' own requests, and a browser control that sends no fetch metadata.
  auto own = page(action, {"Origin: http://" + host, "Sec-Fetch-Site: same-origin"});
  EXPECT_EQ(own.code, 302);
  // The redirect: the URL unchanged in Location, HTML-escaped in the body.
  std::string url = "?n=" + kApi + "ConnectPage&from=connect";
  EXPECT_EQ(HeaderGet(own.header, "Location"), url);
  // The Location header keeps the raw '&'; the body escapes it to "&amp;".
  EXPECT_EQ(own.body, "<a href=\"?n=" + kApi + "ConnectPage&amp;from=connect\">redirect</a>");
  EXPECT_EQ(page(action).code, 302);
  EXPECT_EQ(view.connects, 2);
}

TEST_F(RunnerTest, AOneTimeRedirectWorksOnceAndItsTargetIsNeverLogged) {
  // Captures the log so that the end of the test can check the target's secret was never written.
  zulTesting::LogCapture log;
  const std::string secret = "Sk-0f1e2d3c4b5a";
  const std::string target =
      "https://www.example.com/?n=Pallowin.tevFront.FrontUser.ProductPage&Id=7&Sk=" + secret +
      "&UserName=a%40b";
  std::string url = runner.NewOneTimeRedirect(target);
  EXPECT_TRUE(url.starts_with("http://" + host + "/once/")) << url;
  EXPECT_EQ(url.find(secret), std::string::npos);
  // Another local user read the link off the opener's command line and asks
  // first: no secret cookie, so the open-the-program page, and the link stays
  // good for the user's browser.
  for (const auto& headers :
       {std::vector<std::string>{"Sec-Fetch-Site: none"}, std::vector<std::string>{},
        std::vector<std::string>{"Cookie: " + runner.TokenCookieName() + "=" +
                                 std::string(64, '0')}}) {
    auto stolen = get(pathOf(url), headers);
    EXPECT_EQ(stolen.code, 403);
    EXPECT_EQ(stolen.body, zulControllerRunner::kOpenProgramPage);
    EXPECT_FALSE(stolen.header.contains("Location"));
    EXPECT_EQ(stolen.body.find(secret), std::string::npos);
  }
  // The system browser, which took the launch code, opened the URL itself.
  auto r = page(pathOf(url), {"Sec-Fetch-Site: none"});
  EXPECT_EQ(r.code, 302);
  EXPECT_EQ(HeaderGet(r.header, "Location"), target);
  EXPECT_EQ(HeaderGet(r.header, "Cache-Control"), "no-store");
  EXPECT_EQ(HeaderGet(r.header, "Referrer-Policy"), "no-referrer");
  EXPECT_FALSE(r.header.contains("Set-Cookie"));
  // The cookie passes, but the code is spent, so the expired-link text.
  auto again = page(pathOf(url));
  EXPECT_EQ(again.code, 403);
  EXPECT_EQ(again.body, zulControllerRunner::kLinkExpiredText);
  EXPECT_EQ(again.body.find(secret), std::string::npos);
  std::string late = runner.NewOneTimeRedirect(target);
  // Advancing by exactly the lifetime expires it.
  clock.Advance(zulControllerRunner::kOneTimeRedirectLifetime);
  EXPECT_EQ(page(pathOf(late)).code, 403);
  // Another site cannot have it followed for it.
  std::string fresh = runner.NewOneTimeRedirect(target);
  // A cross-site request is refused by refusalOf before the code is looked up, so fresh still
  // works on the next line.
  EXPECT_EQ(page(pathOf(fresh), {"Sec-Fetch-Site: cross-site"}).code, 403);
  EXPECT_EQ(page(pathOf(fresh)).code, 302) << "the refusals above did not spend it";
  EXPECT_FALSE(log.Mentions(secret));
}

// Where the browser that follows the link never got the secret (the Windows
// window keeps it in its own control), the code alone is the proof.
TEST(zulControllerRunner, AOneTimeRedirectWithoutTheCookieWhereTheBrowserHasNone) {
  zulControllerRunner::ControllerRunner runner;
  // Set before Listen, as the header requires, so only the code is checked.
  runner.OneTimeRedirectNeedsToken = false;
  auto server = runner.Listen("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error().Message();
  const std::string host = "127.0.0.1:" + std::to_string((*server)->Port());
  const std::string url = runner.NewOneTimeRedirect("https://www.example.com/");
  const std::string path = url.substr(("http://" + host).size());
  auto first = zulHttp::Exchange(host, {zulHttp::GetRequest(path, host, {"Sec-Fetch-Site: none"})});
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[0].code, 302);
  EXPECT_EQ(HeaderGet((*first)[0].header, "Location"), "https://www.example.com/");
  auto again = zulHttp::Exchange(host, {zulHttp::GetRequest(path, host)});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0].code, 403);
  EXPECT_EQ((*again)[0].body, zulControllerRunner::kLinkExpiredText);
}

TEST_F(RunnerTest, EveryAnswerForbidsFraming) {
  std::vector<zulHttp::ClientResponse> answers = {
      page("/"),
      page("/?n=" + kApi + "NoSuchMethod"),
      page("/?n=" + kApi + "NeedUser"),
      get("/"),
      get("/", {}, "evil.example"),
      get("/zulViewResource/Main.css"),
      get("/launch/x"),
      get("/once/x"),
      get(pathOf(runner.NewLaunchUrl())),
  };
  // A request with a bad percent escape in its target gets the server's own answer, which must
  // carry the header too.
  auto bad = zulHttp::Exchange(host, {"GET /%zz HTTP/1.1\r\nHost: " + host + "\r\n\r\n"});
  ASSERT_TRUE(bad);
  answers.push_back((*bad)[0]);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(HeaderGet(answers[i].header, "X-Frame-Options"), "DENY") << i;
    // Exactly one value: ServeHTTP's header and the server's answerHeaders must not both appear.
    EXPECT_EQ(answers[i].header.at("X-Frame-Options").size(), 1u) << i;
  }
}

TEST_F(RunnerTest, OtherHostsAndOtherSitesAreRefused) {
  const std::string port = std::to_string(server->Port());
  const std::string action = "/?n=" + kApi + "ConnectAction";
  struct Case {
    std::string name, target, hostHeader;
    std::vector<std::string> headers;
    int code;
  } cases[] = {
      {"rebound name", "/", "evil.example", {}, 403},
      {"rebound name with port", "/", "evil.example:" + port, {}, 403},
      {"other port", "/", "127.0.0.1:1", {}, 403},
      {"localhost", "/", "localhost:" + port, {}, 200},
      {"upper case", "/", "LOCALHOST:" + port, {}, 200},
      {"resource via rebound name", "/zulViewResource/Main.css", "evil.example", {}, 403},
      {"origin of another site", action, "", {"Origin: http://evil.example"}, 403},
      {"origin of another local port", action, "", {"Origin: http://127.0.0.1:1"}, 403},
      {"null origin", "/", "", {"Origin: null"}, 403},
      {"cross-site fetch", action, "", {"Sec-Fetch-Site: cross-site"}, 403},
      {"same-site fetch", "/", "", {"Sec-Fetch-Site: same-site"}, 403},
      {"own origin", "/", "", {"Origin: http://localhost:" + port}, 200},
      {"typed address", "/", "", {"Sec-Fetch-Site: none"}, 200},
  };
  for (const auto& k : cases) {
    auto r = page(k.target, k.headers, k.hostHeader);
    EXPECT_EQ(r.code, k.code) << k.name;
    if (k.code == 403) {
      // Refusals from refusalOf start with "forbidden", unlike the secret refusals.
      EXPECT_TRUE(r.body.starts_with("forbidden")) << k.name << ": " << r.body;
      EXPECT_FALSE(r.header.contains("Set-Cookie")) << k.name;
    }
  }
  EXPECT_EQ(view.connects, 0);
}

TEST_F(RunnerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  // Three requests on one connection. The middle answer has no Connection header, and the favicon
  // without "n" is a 404.
  auto r =
      zulHttp::Exchange(host, {zulHttp::GetRequest("/", host, {tokenCookie()}),
                               zulHttp::GetRequest("/?n=" + kApi + "Tiny", host, {tokenCookie()}),
                               zulHttp::GetRequest("/favicon.ico", host, {tokenCookie()})});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)[0].code, 200);
  EXPECT_EQ((*r)[1].body, "0123456789");
  EXPECT_EQ((*r)[2].code, 404);
  EXPECT_FALSE((*r)[1].header.contains("Connection"));
}

TEST_F(RunnerTest, ResourcesAreServedFromMemoryWithACacheLifetime) {
  Generated::Generated& set = resourceSet();
  // No cookie is sent: resources need no secret but get the public one-hour cache.
  auto css = get("/zulViewResource/Main.css");
  EXPECT_EQ(css.code, 200);
  EXPECT_EQ(HeaderGet(css.header, "Content-Type"), "text/css");
  EXPECT_EQ(HeaderGet(css.header, "Cache-Control"), "public, max-age=3600");
  EXPECT_FALSE(css.header.contains("Set-Cookie"));
  // The script's name comes from the resource set; with gzip accepted it is compressed.
  auto js = get("/zulViewResource/" + set.jsFileName, {"Accept-Encoding: gzip"});
  EXPECT_EQ(js.code, 200);
  EXPECT_EQ(HeaderGet(js.header, "Content-Encoding"), "gzip");
  auto jsText = zulHttp::Gunzip(js.body);
  ASSERT_TRUE(jsText);
  EXPECT_TRUE(jsText->starts_with("/*! jQuery v1.11.3")) << jsText->substr(0, 40);
  auto png = get("/zulViewResource/Menu.png");
  EXPECT_EQ(HeaderGet(png.header, "Content-Type"), "image/png");
  auto missing = get("/zulViewResource/nothing.css");
  // A missing resource answers 404 with the text "Not Found".
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.body, "Not Found");
}

}  // namespace
