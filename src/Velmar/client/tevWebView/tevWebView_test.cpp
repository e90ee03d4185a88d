/*
 * Checks two things of the web view controller. The first is the spellings its ParseBool accepts,
 * with the exact error text for the rest. The second is the complete set of request methods it
 * registers, each under its full API name with its kind.
 */
#include "Velmar/client/tevWebView/tevWebView.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// The China-route switch's parameter: the accepted spellings and nothing else.
TEST(WebView, TruthValuesOfTheChinaRouteParameter) {
  // Only these six spellings read true; mixed case such as "tRUE" is rejected below.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto v = tevWebView::ParseBool(t);
    ASSERT_TRUE(v) << t;
    EXPECT_TRUE(*v) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto v = tevWebView::ParseBool(f);
    ASSERT_TRUE(v) << f;
    EXPECT_FALSE(*v) << f;
  }
  // Empty input and surrounding spaces fail too, and the message quotes the input exactly as
  // given.
  for (const char* bad : {"", "yes", "tRUE", "2", " true", "true "}) {
    auto v = tevWebView::ParseBool(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().Message(),
              "[ParseBool] parsing \"" + std::string(bad) + "\": invalid syntax");
  }
}

// API names: the fifteen request methods under the controller's full name,
// pages (no page token needed) and actions as the pages use them.
TEST(WebView, ApiNamesAndKinds) {
  std::map<std::string, zulControllerRunner::Kind> names;
  for (const auto& m : tevWebView::WebView::ControllerMethods()) {
    // The type's full name comes from the package path and type name, then a dot and the method
    // name.
    names.emplace(zulControllerRunner::TypeFullName(tevWebView::WebView::kPackagePath,
                                                    tevWebView::WebView::kTypeName) +
                      "." + std::string(m.name),
                  m.kind);
  }
  using zulControllerRunner::Kind;
  // Exact map equality, so a method added, dropped or changed in kind fails the test. GetUiStatus
  // and OpenWebLink are pages too, so they need no page token.
  const std::map<std::string, Kind> want = {
      {"Velmar.client.tevWebView.WebView.LoginPage", Kind::Page},
      {"Velmar.client.tevWebView.WebView.LoginAction", Kind::Action},
      {"Velmar.client.tevWebView.WebView.ConnectPage", Kind::Page},
      {"Velmar.client.tevWebView.WebView.HideUpdate", Kind::Action},
      {"Velmar.client.tevWebView.WebView.GetTransferHtml", Kind::Action},
      {"Velmar.client.tevWebView.WebView.ConnectAction", Kind::Action},
      {"Velmar.client.tevWebView.WebView.SetIsChinaNotRouteAction", Kind::Action},
      {"Velmar.client.tevWebView.WebView.DisconnectAction", Kind::Action},
      {"Velmar.client.tevWebView.WebView.LogoutAction", Kind::Action},
      {"Velmar.client.tevWebView.WebView.ExitAction", Kind::Action},
      {"Velmar.client.tevWebView.WebView.OpenOfficialWebsite", Kind::Action},
      {"Velmar.client.tevWebView.WebView.OpenPageOnWeb", Kind::Action},
      {"Velmar.client.tevWebView.WebView.OpenDownloadPage", Kind::Action},
      {"Velmar.client.tevWebView.WebView.GetUiStatus", Kind::Page},
      {"Velmar.client.tevWebView.WebView.OpenWebLink", Kind::Page},
  };
  EXPECT_EQ(names, want);
}

}  // namespace
