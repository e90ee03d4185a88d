// Arbitrary bytes as one connection to the control server: request parsing, the
// safe-API checks, the input map (query, form, multipart), dispatch and writing
// out. Whatever comes in, the server answers with a well-formed status line or
// not at all, never answers an action without the secret and never hands the
// secret out.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zul/zulControllerRunner/zulControllerRunner.h"
#include "zul/zulLog/zulLog.h"
#include "zul/zulNet/zulHttp/zulHttpServer.h"

namespace {

bool actionRan = false;  // set by the action, checked after each input

using zulControllerRunner::Action;
using zulControllerRunner::Page;

struct WebView {
  static constexpr std::string_view kPackagePath = "Velmar/client/tevWebView";
  static constexpr std::string_view kTypeName = "WebView";
  static constexpr auto ControllerMethods() {
    return std::array{
        Page("LoginPage", &WebView::LoginPage),
        Page("Echo", &WebView::Echo),
        Action("LoginAction", &WebView::LoginAction),
    };
  }
  void LoginPage(zulHttp::Context& c) { c.WriteString("<html>login</html>"); }
  void Echo(zulHttp::Context& c) {
    c.WriteJson(nlohmann::ordered_json(c.InStr("k")));
    for (const auto& [name, file] : c.request.inFile) c.WriteString(name + file.FileName);
  }
  void LoginAction(zulHttp::Context& c) {
    actionRan = true;
    std::string user = c.MustInStr("username");
    if (user == "redirect") c.Redirect("?n=Velmar.client.tevWebView.WebView.LoginPage&u=" + user);
    c.WriteString(user);  // after a redirect: the storage mix failure
  }
};

zulControllerRunner::ControllerRunner& runner() {
  static zulControllerRunner::ControllerRunner* r = [] {
    // Raised failures are logged with their stacks; not worth a line per input.
    zulLog::SetWriter([](const zulLog::LogRow&) {});
    auto* made = new zulControllerRunner::ControllerRunner;
    static WebView view;
    made->RegisterController(view);
    made->SetListenAddress("127.0.0.1", 51943);
    return made;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& r = runner();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  actionRan = false;
  std::string out = zulHttp::ServeBytes(in, [&](zulHttp::Context& c) { r.ServeHTTP(c); });
  if (!out.empty() && !out.starts_with("HTTP/1.")) std::abort();
  // An action runs only for input that holds the secret, and the secret is
  // never handed out (no launch code can be guessed).
  if (actionRan && in.find(r.Token()) == std::string_view::npos) std::abort();
  if (out.find(r.Token()) != std::string::npos && in.find(r.Token()) == std::string_view::npos)
    std::abort();
  actionRan = false;
  return 0;
}
