/*
 * Implements the runner of the local control server. Every request first passes ServeHTTP's Host,
 * Origin and fetch-metadata checks (refusalOf). It then goes to the launch route, the one-time
 * route or the mux. The mux's catch-all "/" runs the processor chain PanicHandler then Dispatcher,
 * which looks the name "n" up in controllerObjMap_ and checks the secret cookie before calling the
 * method. Launch and one-time codes live in codes_ under codesMu_: newCode makes them and takeCode
 * spends them, both timed by now_. SetListenAddress must run first (Listen does it once bound):
 * until then allowedHosts_ is empty, refusalOf refuses every Host and newCode raises.
 */
#include "zul/zulControllerRunner/zulControllerRunner.h"

#include "zul/zulLog/zulLog.h"
#include "zul/zulNet/zulNet.h"
#include "zul/zulRand/zulRand.h"
#include "zul/zulView/zulViewResource/Generated/Generated.h"

namespace zulControllerRunner {

namespace {

// Only the bytes 'A' to 'Z' change, so multi-byte UTF-8 passes through untouched; for example
// "LOCALHOST:8080" becomes "localhost:8080".
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Strips only spaces and tabs at both ends; a value of nothing but blanks becomes "".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A length mismatch returns at once, so only the length can show in the timing; equal-length
// inputs always run the whole loop, OR-ing every byte difference together.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Every refusal is a 403 that is neither sniffed nor cached; callers pass an HTML type only for
// kOpenProgramPage.
void refuse(zulHttp::Context& c, std::string_view text,
            std::string_view type = "text/plain; charset=utf-8") {
  c.response.code = 403;
  zulHttp::HeaderSet(c.response.header, "Content-Type", std::string(type));
  zulHttp::HeaderSet(c.response.header, "X-Content-Type-Options", "nosniff");
  zulHttp::HeaderSet(c.response.header, "Cache-Control", "no-store");
  c.response.SetBody(std::string(text));
}

// The request's Sec-Fetch-Site, lower case; "" when absent (older browser
// controls send none).
std::string fetchSite(const zulHttp::Context& c) {
  // Trimming and lowering let a value such as " None " match the callers' "none" and "same-origin"
  // tests.
  return lowerAscii(trim(zulHttp::HeaderGet(c.request.header, "Sec-Fetch-Site")));
}

// The resource route: files of the initialised resource sets, from memory.
void serveResource(zulHttp::Context& c) {
  // No secret is checked here. The cache lifetime is set only on a 200, so a 404 for a missing
  // file is not cached as public.
  Generated::ResourceAnswer a = Generated::ServeResourcePath(c.request.urlObj.Path);
  c.response.code = a.code;
  if (!a.contentType.empty()) zulHttp::HeaderSet(c.response.header, "Content-Type", a.contentType);
  if (a.code == 200) c.response.SetPublicCacheWithMaxAge(Generated::kCacheMaxAgeSeconds);
  c.response.SetBody(std::string(reinterpret_cast<const char*>(a.body.data()), a.body.size()));
}

}  // namespace

// Only '/' is replaced; for example ("a/b/c", "T") gives "a.b.c.T".
std::string TypeFullName(std::string_view packagePath, std::string_view typeName) {
  std::string out(packagePath);
  for (char& ch : out) {
    if (ch == '/') ch = '.';
  }
  return out + "." + std::string(typeName);
}

// Each processor gets only the processors after it and goes on by calling CallNext itself, so a
// processor that does not call it ends the chain.
void CallNext(zulHttp::Context& c, std::span<const Processor> rest) {
  if (rest.empty()) return;
  rest.front().fn(c, rest.subspan(1));
}

// The rest of the chain runs inside the boundary; a raised failure becomes a 500 answer with its
// text, and the server keeps serving.
void PanicHandler(zulHttp::Context& c, std::span<const Processor> rest) {
  auto st = zulErr::PanicToErrorAndLog([&] { CallNext(c, rest); });
  if (!st) c.Error(st.error());
}

// The secret is fresh per process; the tests expect 64 characters. Without a `now`, the steady
// clock times the codes.
ControllerRunner::ControllerRunner(NowFunction now)
    : token_(zulRand::MustCryptoRandHex(32)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
  // PanicHandler must come first so that failures raised in Dispatcher or in a controller method
  // are caught.
  processors_.push_back({PanicHandler});
  processors_.push_back(
      {[this](zulHttp::Context& c, std::span<const Processor> rest) { Dispatcher(c, rest); }});
  // The handlers capture this, which is one reason copying is deleted. Resource paths get a route
  // of their own, outside the processor chain and the cookie check.
  mux_.Handle("/", [this](zulHttp::Context& c) { HttpHandlerFunc(c); });
  mux_.Handle(std::string(kResourceRoute), serveResource);
}

void ControllerRunner::Register(std::string apiName, Kind kind, zulHttp::HandlerFunc handler) {
  // insert_or_assign: a later name replaces the earlier handler and its kind.
  controllerObjMap_.insert_or_assign(std::move(apiName), Entry{std::move(handler), kind});
}

std::vector<std::string> ControllerRunner::ApiNames() const {
  std::vector<std::string> out;
  // The names come out in the map's sorted order.
  for (const auto& [name, e] : controllerObjMap_) out.push_back(name);
  return out;
}

std::string ControllerRunner::TokenCookieName() const {
  // The port is part of the name; until SetListenAddress sets port_ the name ends in "0".
  return "pallowinToken" + std::to_string(port_);
}

void ControllerRunner::HttpHandlerFunc(zulHttp::Context& c) const {
  CallNext(c, processors_);
}

void ControllerRunner::Dispatcher(zulHttp::Context& c, std::span<const Processor>) const {
  // "n" is looked up whatever the path is, so "/any/path?n=..." dispatches like "/".
  std::string name = c.InStr("n");
  if (name.empty() && !EnterPointApiName.empty()) {
    // Without this, a request for /favicon.ico with no "n" would render the entry page; with an
    // "n" it dispatches normally.
    if (c.request.urlObj.Path == "/favicon.ico") {
      c.NotFound("api not found");
      return;
    }
    name = EnterPointApiName;
  }
  auto it = controllerObjMap_.find(name);
  // An unknown name answers 404 before the secret is looked at.
  if (it == controllerObjMap_.end()) {
    c.NotFound("api not found");
    return;
  }
  const bool action = it->second.kind == Kind::Action;
  // The secret is checked before the fetch site, so a request without it gets only the fixed
  // texts, whatever its headers.
  if (!carriesToken(c)) {
    // Without the secret: a page tells to open the program; an action from
    // one of the pages learns that its page is out of date. Never the secret.
    if (action) {
      refuse(c, kPageExpiredText);
    } else {
      refuse(c, kOpenProgramPage, "text/html; charset=utf-8");
    }
    return;
  }
  // Only "none" is refused for an action; a missing header ("") passes, as from a browser control
  // that sends no fetch metadata.
  if (action && fetchSite(c) == "none") {
    refuse(c, kActionFromOutsideText);
    return;
  }
  it->second.fn(c);
}

void ControllerRunner::ServeHTTP(zulHttp::Context& c) {
  // Set before any check, so refusals and resources carry it too.
  zulHttp::HeaderSet(c.response.header, "X-Frame-Options", "DENY");
  const std::string& path = c.request.urlObj.Path;
  // Runs before every route, including resources, so even those need an allowed Host.
  std::string refusal = refusalOf(c, path.starts_with(kLaunchRoute));
  if (!refusal.empty()) {
    refuse(c, refusal);
    return;
  }
  // Launch comes before the one-time route and the mux; each route returns after answering.
  if (path.starts_with(kLaunchRoute)) return serveLaunch(c);
  if (path.starts_with(kOneTimeRoute)) return serveOneTime(c);
  mux_.Serve(c);
}

void ControllerRunner::serveLaunch(zulHttp::Context& c) {
  // The code is spent before the cookie is set; an unknown, used or expired code gets the same
  // page as a missing secret.
  if (!takeCode(kLaunchRoute, c.request.urlObj.Path)) {
    refuse(c, kOpenProgramPage, "text/html; charset=utf-8");
    return;
  }
  zulHttp::HeaderAdd(c.response.header, "Set-Cookie",
                     TokenCookieName() + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
  zulHttp::HeaderSet(c.response.header, "Cache-Control", "no-store");
  const std::string site = fetchSite(c);
  // A direct open, a typed address or our own page gets a 302 to "/". Any other site value has
  // already passed refusalOf only as a top-level page load, and it gets the onward page instead.
  if (site.empty() || site == "none" || site == "same-origin") {
    c.Redirect("/");
    return;
  }
  zulHttp::HeaderSet(c.response.header, "Content-Type", "text/html; charset=utf-8");
  zulHttp::HeaderSet(c.response.header, "Referrer-Policy", "no-referrer");
  c.response.SetBody(std::string(kLaunchOnwardPage));
}

void ControllerRunner::serveOneTime(zulHttp::Context& c) {
  // Checked before the code is looked at: whoever read the link off a command
  // line can neither spend it nor learn whether it is current.
  if (OneTimeRedirectNeedsToken && !carriesToken(c)) {
    refuse(c, kOpenProgramPage, "text/html; charset=utf-8");
    return;
  }
  // Reached only when the cookie check passed or is switched off, so a refusal above leaves the
  // code unspent.
  auto target = takeCode(kOneTimeRoute, c.request.urlObj.Path);
  if (!target) {
    refuse(c, kLinkExpiredText);
    return;
  }
  // The target may carry a secret: no-store and no-referrer keep it out of caches and out of the
  // next page's Referer.
  zulHttp::HeaderSet(c.response.header, "Cache-Control", "no-store");
  zulHttp::HeaderSet(c.response.header, "Referrer-Policy", "no-referrer");
  c.Redirect(*target);
}

std::string ControllerRunner::newCode(std::string_view route, std::chrono::seconds lifetime,
                                      std::string target) {
  if (allowedHosts_.empty()) {
    zulErr::Panic("[ControllerRunner] the server is not listening yet");
  }
  std::string code = zulRand::MustCryptoRandHex(16);
  auto now = now_();
  std::lock_guard lock(codesMu_);
  // Expired codes are pruned on every new code, so codes_ holds only codes still within their
  // lifetime.
  std::erase_if(codes_, [&](const auto& kv) { return kv.second.expires <= now; });
  codes_[code] = Code{std::string(route), std::move(target), now + lifetime};
  return "http://" + allowedHosts_.front() + std::string(route) + code;
}

std::optional<std::string> ControllerRunner::takeCode(std::string_view route,
                                                      std::string_view path) {
  // The caller has checked that the path starts with route; given is the rest, possibly "".
  std::string_view given = path.substr(route.size());
  auto now = now_();
  std::lock_guard lock(codesMu_);
  // expires <= now: a code made at t is good until just before t + lifetime; with 60 s, at 59 s it
  // works and at 60 s it is gone.
  std::erase_if(codes_, [&](const auto& kv) { return kv.second.expires <= now; });
  // Every stored code is compared in full, so the time taken tells nothing.
  auto found = codes_.end();
  for (auto it = codes_.begin(); it != codes_.end(); ++it) {
    // The loop never breaks early. The route check keeps a launch code from working under /once/
    // and the other way round.
    if (constantTimeEqual(it->first, given) && it->second.route == route) found = it;
  }
  if (found == codes_.end()) return std::nullopt;
  std::string target = std::move(found->second.target);
  // Erased on use, so each code works once.
  codes_.erase(found);
  return target;
}

std::string ControllerRunner::NewLaunchUrl() {
  return newCode(kLaunchRoute, kLaunchCodeLifetime, "");
}

std::string ControllerRunner::NewOneTimeRedirect(std::string target) {
  return newCode(kOneTimeRoute, kOneTimeRedirectLifetime, std::move(target));
}

std::string ControllerRunner::refusalOf(const zulHttp::Context& c, bool launch) const {
  // The Host must equal an allowed entry exactly after lowering; it is not trimmed, and a port is
  // needed unless the port is 80.
  std::string host = lowerAscii(zulHttp::HeaderGet(c.request.header, "Host"));
  bool hostOk = false;
  for (const auto& h : allowedHosts_) hostOk = hostOk || h == host;
  if (!hostOk) return "forbidden: host not allowed";
  auto origin = c.request.header.find("Origin");
  if (origin != c.request.header.end()) {
    // Every Origin value must be one of ours; "null" or another local port is refused.
    for (const auto& o : origin->second) {
      bool ours = false;
      for (const auto& a : allowedOrigins_) ours = ours || a == lowerAscii(o);
      if (!ours) return "forbidden: request from another site";
    }
  }
  auto site = c.request.header.find("Sec-Fetch-Site");
  if (site != c.request.header.end()) {
    // Read from the first Mode and Dest values. A cross-site or same-site value is let through
    // only when both this and `launch` hold.
    const bool pageLoad =
        lowerAscii(trim(zulHttp::HeaderGet(c.request.header, "Sec-Fetch-Mode"))) == "navigate" &&
        lowerAscii(trim(zulHttp::HeaderGet(c.request.header, "Sec-Fetch-Dest"))) == "document";
    for (const auto& s : site->second) {
      std::string v = lowerAscii(trim(s));
      if (v == "same-origin" || v == "none") continue;
      if (launch && pageLoad) continue;
      return "forbidden: request from another site";
    }
  }
  return "";
}

bool ControllerRunner::carriesToken(const zulHttp::Context& c) const {
  auto it = c.request.header.find("Cookie");
  if (it == c.request.header.end()) return false;
  const std::string name = TokenCookieName();
  // A Cookie line such as "other=1; name=value" is split on ';'. Pairs with another name or
  // without '=' are skipped, and a wrong value under our name does not stop the scan.
  for (const std::string& line : it->second) {
    std::string_view rest = line;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view pair = trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos || trim(pair.substr(0, eq)) != name) continue;
      if (constantTimeEqual(trim(pair.substr(eq + 1)), token_)) return true;
    }
  }
  return false;
}

void ControllerRunner::SetListenAddress(std::string_view listenHost, std::uint16_t port) {
  port_ = port;
  const std::string p = std::to_string(port);
  std::vector<std::string> hosts = {"127.0.0.1", "localhost"};
  std::string lh = lowerAscii(listenHost);
  // Wildcard and loopback names add nothing; another name is added, and one with ':' (IPv6) is
  // bracketed, so "::1" becomes "[::1]:<port>".
  if (!lh.empty() && lh != "0.0.0.0" && lh != "::" && lh != "127.0.0.1" && lh != "localhost") {
    hosts.push_back(lh.find(':') != std::string::npos ? "[" + lh + "]" : lh);
  }
  allowedHosts_.clear();
  allowedOrigins_.clear();
  for (const auto& h : hosts) {
    allowedHosts_.push_back(h + ":" + p);
    allowedOrigins_.push_back("http://" + h + ":" + p);
    // On port 80, Host and Origin may omit the port, so the bare forms are allowed too.
    if (port == 80) {
      allowedHosts_.push_back(h);
      allowedOrigins_.push_back("http://" + h);
    }
  }
}

zulErr::Result<std::unique_ptr<zulHttp::Server>> ControllerRunner::Listen(
    std::string_view addr, zulHttp::ServerOptions options) {
  // port_ is set by SetListenAddress, so a runner whose address was set by hand also refuses to
  // listen.
  if (port_ != 0) return zulErr::Fail("[ControllerRunner.Listen] this runner already has a server");
  auto hp = zulNet::SplitHostPort(addr.empty() ? ":80" : addr);
  if (!hp) return zulErr::Fail("listen tcp " + std::string(addr) + ": " + hp.error().Message());
  std::string listenHost = hp->Host;
  auto userBound = std::move(options.onBound);
  // The allowed hosts are known before the first connection is taken.
  options.onBound = [this, listenHost, userBound](std::uint16_t port) {
    // `port` is the bound one, so listening on port 0 still yields a real cookie name and allowed
    // hosts.
    SetListenAddress(listenHost, port);
    if (userBound) userBound(port);
  };
  // Also the server's own answers (400, 413, 503) may not be framed.
  options.answerHeaders.emplace_back("X-Frame-Options", "DENY");
  return zulHttp::Server::Listen(
      addr, [this](zulHttp::Context& c) { ServeHTTP(c); }, std::move(options));
}

ControllerRunner::~ControllerRunner() = default;

}  // namespace zulControllerRunner
