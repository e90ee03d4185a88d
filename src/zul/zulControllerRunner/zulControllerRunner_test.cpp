#include "zul/zulControllerRunner/zulControllerRunner.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>

#include "Velmar/client/tevWebView/WebResource/tevUIResource/tevUIResource.h"
#include "zul/zulNet/zulHttp/zulHttpClient.h"
#include "zul/zulView/zulViewResource/Generated/Generated.h"
#include "zul/zulView/zulWeb/jquery/jquery.h"

namespace {

using zulControllerRunner::Action;
using zulControllerRunner::Page;
using zulHttp::Context;
using zulHttp::HeaderGet;

const std::string kApi = "Velmar.client.tevWebView.WebView.";

// A controller of the client's package and type name with one method of each
// behaviour the server has to get right.
struct WebView {
  static constexpr std::string_view kPackagePath = "Velmar/client/tevWebView";
  static constexpr std::string_view kTypeName = "WebView";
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
  void ConnectPage(Context& c) {
    std::string page = "<!DOCTYPE html><html><body>";
    for (int i = 0; i < 300; ++i)
      page += "<div class=\"row\">剩余流量 " + std::to_string(i) + "M</div>\n";
    c.WriteString(page + "</body></html>");
  }
  void Tiny(Context& c) { c.WriteString("0123456789"); }
  void Echo(Context& c) { c.WriteString("k=" + c.InStr("k")); }
  void RedirectThenWrite(Context& c) {
    c.Redirect("/");
    c.WriteString("more");
  }
  void NeedUser(Context& c) { c.WriteString(c.MustInStr("username")); }
  void ConnectAction(Context& c) {
    ++connects;
    c.Redirect("?n=" + kApi + "ConnectPage&from=connect");
  }

  std::atomic<int> connects = 0;
};

Generated::Generated& resourceSet() {
  static Generated::Generated set({&jquery::GetPackage(), &tevUIResource::GetPackage()});
  set.Init();
  return set;
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner.RegisterController(view);
    auto s = runner.Listen("127.0.0.1:0");
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
    host = "127.0.0.1:" + std::to_string(server->Port());
  }

  zulHttp::ClientResponse get(const std::string& target,
                              const std::vector<std::string>& headers = {},
                              const std::string& hostHeader = "") {
    auto r = zulHttp::Exchange(
        host, {zulHttp::GetRequest(target, hostHeader.empty() ? host : hostHeader, headers)});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? (*r)[0] : zulHttp::ClientResponse{};
  }
  std::string tokenCookie() {
    return "Cookie: other=1; " + runner.TokenCookieName() + "=" + runner.Token();
  }

  WebView view;
  zulControllerRunner::ControllerRunner runner;
  std::unique_ptr<zulHttp::Server> server;
  std::string host;
};

TEST(zulControllerRunner, ApiNamesComeFromPackagePathTypeAndMethod) {
  zulControllerRunner::ControllerRunner r;
  auto v = std::make_shared<WebView>();
  r.RegisterController(v);
  EXPECT_EQ(r.ApiNames().size(), WebView::ControllerMethods().size());
  EXPECT_TRUE(r.Has("Velmar.client.tevWebView.WebView.LoginPage"));
  EXPECT_TRUE(r.Has("Velmar.client.tevWebView.WebView.ConnectAction"));
  EXPECT_FALSE(r.Has("Velmar/client/tevWebView.WebView.LoginPage"));
  EXPECT_EQ(zulControllerRunner::TypeFullName("a/b/c", "T"), "a.b.c.T");
  EXPECT_EQ(r.EnterPointApiName, "Velmar.client.tevWebView.WebView.LoginPage");

  // A later registration of a name replaces the earlier one.
  r.Register(kApi + "LoginPage", zulControllerRunner::Kind::Page,
             [](Context& c) { c.WriteString("replaced"); });
  r.SetListenAddress("127.0.0.1", 51943);
  Context c;
  c.request.method = "GET";
  c.request.urlObj = zulHttp::ParseRequestTarget("/").value();
  zulHttp::HeaderSet(c.request.header, "Host", "127.0.0.1:51943");
  r.ServeHTTP(c);
  EXPECT_EQ(c.response.Body(), "replaced");
}

TEST(zulControllerRunner, ListenServesUntilClosed) {
  WebView view;
  zulControllerRunner::ControllerRunner r;
  r.RegisterController(view);
  auto server = r.Listen("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error().Message();
  ASSERT_FALSE(r.AllowedHosts().empty());
  std::string host = r.AllowedHosts()[0];  // "127.0.0.1:<port>"
  auto page = zulHttp::Exchange(host, {zulHttp::GetRequest("/", host)});
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ((*page)[0].code, 200);
  auto second = r.Listen("127.0.0.1:0");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "[ControllerRunner.Listen] this runner already has a server");
  (*server)->Close();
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
    auto r = get(k.target);
    EXPECT_EQ(r.code, k.code) << k.target;
    EXPECT_EQ(r.body, k.body) << k.target;
  }
  // A form body beats the query.
  auto r = zulHttp::Exchange(
      host, {zulHttp::PostRequest("/?n=" + kApi + "Echo&k=query", host,
                                  "application/x-www-form-urlencoded; text/html; charset=utf-8",
                                  "k=body")});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].body, "k=body");
}

TEST_F(RunnerTest, LargePageIsGzippedAndTenBytesAreNot) {
  auto big = get("/?n=" + kApi + "ConnectPage", {"Accept-Encoding: gzip, deflate"});
  EXPECT_EQ(big.code, 200);
  EXPECT_EQ(HeaderGet(big.header, "Content-Encoding"), "gzip");
  EXPECT_EQ(HeaderGet(big.header, "Content-Length"), std::to_string(big.body.size()));
  EXPECT_EQ(HeaderGet(big.header, "Content-Type"), "text/html; charset=utf-8");
  auto plain = zulHttp::Gunzip(big.body);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_GT(plain->size(), big.body.size());
  EXPECT_NE(plain->find("剩余流量 299M"), std::string::npos);

  auto tiny = get("/?n=" + kApi + "Tiny", {"Accept-Encoding: gzip"});
  EXPECT_FALSE(tiny.header.contains("Content-Encoding"));
  EXPECT_EQ(tiny.body, "0123456789");
  EXPECT_EQ(HeaderGet(tiny.header, "Content-Length"), "10");
}

TEST_F(RunnerTest, FailuresInsideActionsAreAnswered500WithTheirText) {
  auto mix = get("/?n=" + kApi + "RedirectThenWrite");
  EXPECT_EQ(mix.code, 500);
  EXPECT_EQ(mix.body, "[Response.WriteString] storageType mix with others old:byteList new:buffer");
  EXPECT_EQ(HeaderGet(mix.header, "Content-Type"), "text/plain; charset=utf-8");
  auto need = get("/?n=" + kApi + "NeedUser");
  EXPECT_EQ(need.code, 500);
  EXPECT_EQ(need.body, "Need username parameter");
  // The server keeps serving.
  EXPECT_EQ(get("/?n=" + kApi + "Tiny").body, "0123456789");
}

TEST_F(RunnerTest, PageTokenComesWithPagesAndActionsNeedIt) {
  auto page = get("/");
  std::string setCookie = HeaderGet(page.header, "Set-Cookie");
  EXPECT_EQ(setCookie, runner.TokenCookieName() + "=" + runner.Token() +
                           "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(runner.TokenCookieName(), "pallowinToken" + std::to_string(server->Port()));
  EXPECT_EQ(runner.Token().size(), 64u);
  // A request that already carries the token is not given it again.
  EXPECT_FALSE(get("/", {tokenCookie()}).header.contains("Set-Cookie"));

  const std::string action = "/?n=" + kApi + "ConnectAction";
  auto without = get(action);
  EXPECT_EQ(without.code, 403);
  auto wrong = get(action, {"Cookie: " + runner.TokenCookieName() + "=" + std::string(64, '0')});
  EXPECT_EQ(wrong.code, 403);
  auto post = zulHttp::Exchange(
      host, {zulHttp::PostRequest(action, host, "application/x-www-form-urlencoded", "")});
  ASSERT_TRUE(post);
  EXPECT_EQ((*post)[0].code, 403);
  EXPECT_EQ(view.connects, 0);

  auto with = get(action, {tokenCookie(), "Origin: http://" + host, "Sec-Fetch-Site: same-origin"});
  EXPECT_EQ(with.code, 302);
  EXPECT_EQ(view.connects, 1);
  // The redirect: the URL unchanged in Location, HTML-escaped in the body.
  std::string url = "?n=" + kApi + "ConnectPage&from=connect";
  EXPECT_EQ(HeaderGet(with.header, "Location"), url);
  EXPECT_EQ(with.body, "<a href=\"?n=" + kApi + "ConnectPage&amp;from=connect\">redirect</a>");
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
      {"origin of another site", action, "", {tokenCookie(), "Origin: http://evil.example"}, 403},
      {"origin of another local port",
       action,
       "",
       {tokenCookie(), "Origin: http://127.0.0.1:1"},
       403},
      {"null origin", "/", "", {"Origin: null"}, 403},
      {"cross-site fetch", action, "", {tokenCookie(), "Sec-Fetch-Site: cross-site"}, 403},
      {"same-site fetch", "/", "", {"Sec-Fetch-Site: same-site"}, 403},
      {"own origin", "/", "", {"Origin: http://localhost:" + port}, 200},
      {"typed address", "/", "", {"Sec-Fetch-Site: none"}, 200},
  };
  for (const auto& k : cases) {
    auto r = get(k.target, k.headers, k.hostHeader);
    EXPECT_EQ(r.code, k.code) << k.name;
    if (k.code == 403) {
      EXPECT_TRUE(r.body.starts_with("forbidden")) << k.name << ": " << r.body;
      EXPECT_FALSE(r.header.contains("Set-Cookie")) << k.name;
    }
  }
  EXPECT_EQ(view.connects, 0);
}

TEST_F(RunnerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto r = zulHttp::Exchange(
      host, {zulHttp::GetRequest("/", host), zulHttp::GetRequest("/?n=" + kApi + "Tiny", host),
             zulHttp::GetRequest("/favicon.ico", host)});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)[0].code, 200);
  EXPECT_EQ((*r)[1].body, "0123456789");
  EXPECT_EQ((*r)[2].code, 404);
  EXPECT_FALSE((*r)[1].header.contains("Connection"));
}

TEST_F(RunnerTest, ResourcesAreServedFromMemoryWithACacheLifetime) {
  Generated::Generated& set = resourceSet();
  auto css = get("/zulViewResource/Main.css");
  EXPECT_EQ(css.code, 200);
  EXPECT_EQ(HeaderGet(css.header, "Content-Type"), "text/css");
  EXPECT_EQ(HeaderGet(css.header, "Cache-Control"), "public, max-age=3600");
  EXPECT_FALSE(css.header.contains("Set-Cookie"));
  auto js = get("/zulViewResource/" + set.jsFileName, {"Accept-Encoding: gzip"});
  EXPECT_EQ(js.code, 200);
  EXPECT_EQ(HeaderGet(js.header, "Content-Encoding"), "gzip");
  auto jsText = zulHttp::Gunzip(js.body);
  ASSERT_TRUE(jsText);
  EXPECT_TRUE(jsText->starts_with("/*! jQuery v1.11.3")) << jsText->substr(0, 40);
  auto png = get("/zulViewResource/Menu.png");
  EXPECT_EQ(HeaderGet(png.header, "Content-Type"), "image/png");
  auto missing = get("/zulViewResource/nothing.css");
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.body, "Not Found");
}

}  // namespace
