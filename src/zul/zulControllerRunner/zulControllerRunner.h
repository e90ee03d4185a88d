// The controller runner of the local control server: controllers register their
// request methods under API names, and every request is dispatched by its query
// parameter "n" (or the entry point when it names none) through the processor
// chain PanicHandler -> Dispatcher.
//
// Registering a controller: C++ has no reflection, so a controller type names
// its package path and type, and lists its request methods in a table. An entry
// is a member `void (T::*)(zulHttp::Context&)` or any function of
// `(T&, zulHttp::Context&)` without state (a function or a lambda that captures
// nothing), and the API name of each is package path ("/" as ".") + "." + type
// + "." + method:
//
//   struct WebView {
//     static constexpr std::string_view kPackagePath = "Velmar/client/tevWebView";
//     static constexpr std::string_view kTypeName = "WebView";
//     static constexpr auto ControllerMethods() {
//       return std::array{zulControllerRunner::Page("LoginPage", &WebView::LoginPage),
//                         zulControllerRunner::Action("LoginAction", &WebView::LoginAction)};
//     }
//     void LoginPage(zulHttp::Context& c);
//     void LoginAction(zulHttp::Context& c);
//   };
//   runner.RegisterController(webView);  // "Velmar.client.tevWebView.WebView.LoginPage", ...
//
// Safe local API. Only the program's own window (and, on Linux, the browser
// the program opens) can drive the server:
// - Only requests whose Host is the listen address (127.0.0.1:<port> or
//   localhost:<port>) are answered, against DNS rebinding.
// - Requests that another site sends are refused: an Origin that is not this
//   server, or Sec-Fetch-Site other than "same-origin" or "none". Actions also
//   refuse "none" (a link opened from a mail or chat program). One exception:
//   a launch URL may be reached by a top-level page load from another site
//   (Sec-Fetch-Mode "navigate", Sec-Fetch-Dest "document"): the Linux program
//   hands the browser a local file page that moves on to it, and a file's
//   origin is another site. Its code is the proof; such a load gets the
//   cookie with a small page that moves on to the root, so that the root is
//   loaded from this server's own page (a redirect would keep the other
//   site's mark, and the SameSite=Strict cookie would not be sent).
// - Every page and action needs the per-process secret, the HttpOnly,
//   SameSite=Strict cookie "pallowinToken<port>". The secret is handed out only
//   in exchange for a launch code: NewLaunchUrl makes a URL under /launch/ with
//   a fresh code, good once and for kLaunchCodeLifetime, which the window loads
//   first (the program opens the Linux system browser with one); the exchange
//   sets the cookie and redirects to the plain root, so the code does not stay
//   in the address. A request without the secret gets a page that says to open
//   the program (a page) or a short text (an action), never the secret.
// - The resource files under /zulViewResource/ need nothing: they hold no
//   account data.
// - NewOneTimeRedirect makes a local URL under /once/ (random, good once and for
//   kOneTimeRedirectLifetime) that answers with a redirect to a given URL: a URL
//   that carries a secret reaches the system browser without appearing on a
//   command line. The /once/ URL itself is on the opener's command line, which
//   every local user can read: so it also needs the secret cookie, which the
//   system browser holds where it is the program's own UI (Linux: it took the
//   launch code; a navigation from the command line sends SameSite=Strict
//   cookies). Without the cookie it answers the "open the program" page and
//   stays unspent. OneTimeRedirectNeedsToken turns that off where the browser
//   that follows the link never got the secret (the Windows window keeps it in
//   its own browser control).
// - Every answer carries "X-Frame-Options: DENY". Refusals are 403.
//
// Threads: register and set EnterPointApiName and OneTimeRedirectNeedsToken
// before the server starts; after that the controller table is only read, by
// every request task at once. The launch codes and one-time redirects have a
// lock of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zul/zulErr/zulErr.h"
#include "zul/zulNet/zulHttp/zulHttp.h"
#include "zul/zulNet/zulHttp/zulHttpServer.h"

namespace zulControllerRunner {

// Page: renders and changes nothing; may be opened from outside the pages (a
// typed address). Action: changes state; only the pages themselves may ask.
enum class Kind { Page, Action };

// One entry of a controller's table: a member, or a function taking the
// controller (the table stays a compile-time constant either way).
template <class T>
struct Method {
  std::string_view name;
  void (T::*member)(zulHttp::Context&) = nullptr;
  void (*function)(T&, zulHttp::Context&) = nullptr;
  Kind kind = Kind::Page;

  void Call(T& obj, zulHttp::Context& c) const {
    if (member)
      (obj.*member)(c);
    else
      function(obj, c);
  }
};
template <class T>
constexpr Method<T> Page(std::string_view name, void (T::*fn)(zulHttp::Context&)) {
  return {name, fn, nullptr, Kind::Page};
}
template <class T>
constexpr Method<T> Page(std::string_view name, void (*fn)(T&, zulHttp::Context&)) {
  return {name, nullptr, fn, Kind::Page};
}
template <class T>
constexpr Method<T> Action(std::string_view name, void (T::*fn)(zulHttp::Context&)) {
  return {name, fn, nullptr, Kind::Action};
}
template <class T>
constexpr Method<T> Action(std::string_view name, void (*fn)(T&, zulHttp::Context&)) {
  return {name, nullptr, fn, Kind::Action};
}

template <class T>
concept Controller = requires {
  { T::kPackagePath } -> std::convertible_to<std::string_view>;
  { T::kTypeName } -> std::convertible_to<std::string_view>;
  { T::ControllerMethods() } -> std::ranges::range;
};

// The full name of a type: package path with "/" replaced by ".", a dot, the type.
std::string TypeFullName(std::string_view packagePath, std::string_view typeName);

// The fixed entry point of the client.
inline constexpr std::string_view kEnterPointApiName = "Velmar.client.tevWebView.WebView.LoginPage";
// Route prefix of the embedded resource files.
inline constexpr std::string_view kResourceRoute = "/zulViewResource/";
// Route prefixes of the launch codes and of the one-time redirects.
inline constexpr std::string_view kLaunchRoute = "/launch/";
inline constexpr std::string_view kOneTimeRoute = "/once/";
// How long a launch code and a one-time redirect may be used.
inline constexpr std::chrono::seconds kLaunchCodeLifetime{60};
inline constexpr std::chrono::seconds kOneTimeRedirectLifetime{60};

// What a request without the secret is told.
// A page: open the program (a plain page).
inline constexpr std::string_view kOpenProgramPage =
    "<!DOCTYPE html>\n<html>\n<head><meta charset=\"utf-8\"><title>Pallowin加速器</title></head>\n"
    "<body><p>请打开Pallowin加速器，在程序的窗口中使用本页面。</p></body>\n</html>";
// An action from a page whose secret is no longer valid (the program restarted).
inline constexpr std::string_view kPageExpiredText = "页面已过期，请重新打开Pallowin加速器。";
// An action opened from outside the pages (a link in another program).
inline constexpr std::string_view kActionFromOutsideText = "请在Pallowin加速器的窗口中操作。";
// The answer to a launch from another site's page: on to the root from here.
inline constexpr std::string_view kLaunchOnwardPage =
    "<!DOCTYPE html>\n<html>\n<head><meta charset=\"utf-8\"><title>Pallowin加速器</title></head>\n"
    "<body><script>location.replace(\"/\")</script>"
    "<noscript><a href=\"/\">Pallowin加速器</a></noscript></body>\n</html>";
// A launch code or one-time link that is unknown, used or expired.
inline constexpr std::string_view kLinkExpiredText = "链接已失效，请在Pallowin加速器中重新打开。";

// A request processor: gets the context and the processors after it.
struct Processor {
  std::function<void(zulHttp::Context&, std::span<const Processor> rest)> fn;
};

// Runs rest[0] with rest[1..]; nothing when rest is empty.
void CallNext(zulHttp::Context& c, std::span<const Processor> rest);
// Runs the rest of the chain inside a boundary; a raised failure is logged with
// its stack and answered 500 with its text.
void PanicHandler(zulHttp::Context& c, std::span<const Processor> rest);

class ControllerRunner {
 public:
  using NowFunction = std::function<std::chrono::steady_clock::time_point()>;
  // `now` times the launch codes and one-time redirects (the steady clock
  // when empty; tests pass their own).
  explicit ControllerRunner(NowFunction now = {});
  ~ControllerRunner();
  ControllerRunner(const ControllerRunner&) = delete;
  ControllerRunner& operator=(const ControllerRunner&) = delete;

  // Registers a controller held by reference: it must outlive the runner.
  template <Controller T>
  void RegisterController(T& obj) {
    registerTable(&obj);
  }
  // Registers a controller the runner keeps alive.
  template <Controller T>
  void RegisterController(std::shared_ptr<T> obj) {
    keep_.push_back(obj);
    registerTable(obj.get());
  }
  // One handler under a full API name; a later registration replaces it.
  void Register(std::string apiName, Kind kind, zulHttp::HandlerFunc handler);

  // The API name used when a request names none ("" turns the fallback off).
  std::string EnterPointApiName = std::string(kEnterPointApiName);
  // Whether a one-time redirect is followed only with the secret cookie (see
  // above). Set before the server starts.
  bool OneTimeRedirectNeedsToken = true;

  // The processors in order: PanicHandler, Dispatcher.
  const std::vector<Processor>& HttpProcessorList() const { return processors_; }
  // One request through the processors (the catch-all route "/").
  void HttpHandlerFunc(zulHttp::Context& c) const;
  // Looks "n" (or the entry point) up and calls the method.
  void Dispatcher(zulHttp::Context& c, std::span<const Processor> rest) const;
  // The server's whole handler: the safe-API checks, then the launch and
  // one-time routes, the resource route or the catch-all route.
  void ServeHTTP(zulHttp::Context& c);

  // Listens on the address and serves on tasks of their own; one server per
  // runner. The runner must outlive the server. A failure to listen is
  // returned: the program ends through main with it.
  [[nodiscard]] zulErr::Result<std::unique_ptr<zulHttp::Server>> Listen(
      std::string_view addr, zulHttp::ServerOptions options = {});

  bool Has(std::string_view apiName) const { return controllerObjMap_.contains(apiName); }
  std::vector<std::string> ApiNames() const;
  // "http://127.0.0.1:<port>/launch/<code>": the first URL of the window or
  // browser, exchanged once for the secret. Raises before the server is bound.
  std::string NewLaunchUrl();
  // "http://127.0.0.1:<port>/once/<code>": answers once with a redirect to
  // `target`. Raises before the server is bound.
  std::string NewOneTimeRedirect(std::string target);

  // The secret cookie's name and value (tests and tools).
  std::string TokenCookieName() const;
  const std::string& Token() const { return token_; }
  // "127.0.0.1:<port>" and friends, once the server is bound.
  const std::vector<std::string>& AllowedHosts() const { return allowedHosts_; }
  // Sets the allowed hosts and origins and the token cookie's name for a listen
  // address. Listen does it once bound; public for driving ServeHTTP without a
  // socket (fuzzing).
  void SetListenAddress(std::string_view listenHost, std::uint16_t port);

 private:
  struct Entry {
    zulHttp::HandlerFunc fn;
    Kind kind;
  };

  template <class T>
  void registerTable(T* obj) {
    const std::string prefix = TypeFullName(T::kPackagePath, T::kTypeName) + ".";
    for (const Method<T>& m : T::ControllerMethods()) {
      Register(prefix + std::string(m.name), m.kind,
               [obj, m](zulHttp::Context& c) { m.Call(*obj, c); });
    }
  }
  // "" when the request may go on, otherwise the refusal text. A launch URL
  // also takes a top-level page load from another site.
  std::string refusalOf(const zulHttp::Context& c, bool launch) const;
  bool carriesToken(const zulHttp::Context& c) const;
  // A fresh code of the kind with its target, as a URL of this server.
  std::string newCode(std::string_view route, std::chrono::seconds lifetime, std::string target);
  // Takes the code of the request path after `route` if it is current: its
  // target, or nothing.
  std::optional<std::string> takeCode(std::string_view route, std::string_view path);
  void serveLaunch(zulHttp::Context& c);
  void serveOneTime(zulHttp::Context& c);

  struct Code {
    std::string route;
    std::string target;
    std::chrono::steady_clock::time_point expires;
  };

  std::map<std::string, Entry, std::less<>> controllerObjMap_;
  std::vector<std::shared_ptr<void>> keep_;
  std::vector<Processor> processors_;
  zulHttp::ServeMux mux_;
  std::string token_;
  std::uint16_t port_ = 0;
  std::vector<std::string> allowedHosts_;    // lower case
  std::vector<std::string> allowedOrigins_;  // lower case
  NowFunction now_;
  std::mutex codesMu_;
  std::map<std::string, Code> codes_;  // under codesMu_
};

}  // namespace zulControllerRunner
