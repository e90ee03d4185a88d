// The controller runner of the local control server: controllers register their
// request methods under API names, and every request is dispatched by its query
// parameter "n" (or the entry point when it names none) through the processor
// chain PanicHandler -> Dispatcher.
//
// Registering a controller: C++ has no reflection, so a controller type names
// its package path and type, and lists its request methods in a table. Only
// members of exactly `void (T::*)(zulHttp::Context&)` fit in the table, and the
// API name of each is package path ("/" as ".") + "." + type + "." + method:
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
// Safe local API. The server answers only requests whose Host is the listen
// address (127.0.0.1:<port> or localhost:<port>), refuses requests that another
// site sends (an Origin that is not this server, or Sec-Fetch-Site other than
// "same-origin" or "none"), and gives every answer of the runner a per-process
// secret in the cookie "pallowinToken<port>" (SameSite=Strict, HttpOnly). A
// method registered as an Action (it changes state) runs only when the request
// brings that cookie back; a Page (renders, changes nothing) runs without it, so
// the first load of a window works. All refusals are 403 with a plain-text body.
//
// Threads: register and set EnterPointApiName before the server starts; after
// that the runner is only read, by every connection task at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zul/zulErr/zulErr.h"
#include "zul/zulNet/zulHttp/zulHttp.h"
#include "zul/zulNet/zulHttp/zulHttpServer.h"

namespace zulControllerRunner {

// Page: renders and changes nothing. Action: changes state; needs the page token.
enum class Kind { Page, Action };

template <class T>
struct Method {
  std::string_view name;
  void (T::*fn)(zulHttp::Context&);
  Kind kind;
};
template <class T>
constexpr Method<T> Page(std::string_view name, void (T::*fn)(zulHttp::Context&)) {
  return {name, fn, Kind::Page};
}
template <class T>
constexpr Method<T> Action(std::string_view name, void (T::*fn)(zulHttp::Context&)) {
  return {name, fn, Kind::Action};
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
  ControllerRunner();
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

  // The processors in order: PanicHandler, Dispatcher.
  const std::vector<Processor>& HttpProcessorList() const { return processors_; }
  // One request through the processors (the catch-all route "/").
  void HttpHandlerFunc(zulHttp::Context& c) const;
  // Looks "n" (or the entry point) up and calls the method.
  void Dispatcher(zulHttp::Context& c, std::span<const Processor> rest) const;
  // The server's whole handler: the safe-API checks, then the resource route or
  // the catch-all route.
  void ServeHTTP(zulHttp::Context& c) const;

  // Listens on the address and serves on tasks of their own; one server per
  // runner. The runner must outlive the server. A failure to listen is
  // returned: the program ends through main with it.
  [[nodiscard]] zulErr::Result<std::unique_ptr<zulHttp::Server>> Listen(
      std::string_view addr, zulHttp::ServerOptions options = {});

  bool Has(std::string_view apiName) const { return controllerObjMap_.contains(apiName); }
  std::vector<std::string> ApiNames() const;
  // The page token cookie's name and value (tests and tools).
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
      auto fn = m.fn;
      Register(prefix + std::string(m.name), m.kind,
               [obj, fn](zulHttp::Context& c) { (obj->*fn)(c); });
    }
  }
  // "" when the request may go on, otherwise the refusal text.
  std::string refusalOf(const zulHttp::Context& c) const;
  bool carriesToken(const zulHttp::Context& c) const;

  std::map<std::string, Entry, std::less<>> controllerObjMap_;
  std::vector<std::shared_ptr<void>> keep_;
  std::vector<Processor> processors_;
  zulHttp::ServeMux mux_;
  std::string token_;
  std::uint16_t port_ = 0;
  std::vector<std::string> allowedHosts_;    // lower case
  std::vector<std::string> allowedOrigins_;  // lower case
};

}  // namespace zulControllerRunner
