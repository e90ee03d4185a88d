/*
 * Adapts the devserver's whole-request handlers onto zulHttp servers, one per listener. Start
 * binds each listener in turn, runs onBound, then starts serving. Each incoming request is copied
 * into a Request and handed to the handler, and its Response is written back with no-store
 * caching. Stop closes every server exactly once and wakes Wait through a flag guarded by a mutex
 * and condition variable.
 */
#include "devserver/devHttp/devHttp.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "zul/zulLog/zulLog.h"
#include "zul/zulNet/zulHttp/zulHttpServer.h"
#include "zul/zulNet/zulNet.h"
#include "zulSettings/Settings.h"

namespace devHttp {

std::string Request::Path() const {
  // With no '?', find gives npos and substr keeps the whole target.
  return Target.substr(0, Target.find('?'));
}

std::string Request::Query() const {
  auto q = Target.find('?');
  // A target ending in '?' also gives an empty query.
  return q == std::string::npos ? std::string() : Target.substr(q + 1);
}

Response Text(int status, std::string body) {
  return Response{status, "text/plain; charset=utf-8", std::move(body)};
}

Response Json(std::string body) {
  return Response{200, "application/json; charset=utf-8", std::move(body)};
}

Options DefaultOptions() {
  // hardware_concurrency may return 0, so the floor of four also covers an unknown core count.
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  return Options{static_cast<size_t>(zulSettings::devBodyLimit),
                 std::chrono::seconds(zulSettings::devIdleTimeoutSeconds), std::max(4, cores)};
}

namespace {

// "1.2.3.4:5" or "[::1]:5" without the port and brackets (the text itself when
// it is no host:port).
std::string hostOfAddr(std::string_view addr) {
  auto hp = zulNet::SplitHostPort(addr);
  return hp ? hp->Host : std::string(addr);
}

// The whole-request handler on the shared server's request context.
zulHttp::HandlerFunc adapt(Handler handler) {
  return [handler = std::move(handler)](zulHttp::Context& c) {
    Request r;
    r.Method = c.request.method;
    r.Target = c.request.requestURI;
    r.ContentType = zulHttp::HeaderGet(c.request.header, "Content-Type");
    r.Body = std::move(c.request.body);
    r.RemoteAddress = hostOfAddr(c.request.remoteAddr);
    boost::system::error_code ec;
    // An address that does not parse as IP counts as not loopback.
    auto ip = boost::asio::ip::make_address(r.RemoteAddress, ec);
    r.RemoteIsLoopback = !ec && ip.is_loopback();
    Response answer;
    try {
      answer = handler(r);
    } catch (...) {
      auto e = zulErr::CurrentExceptionToError();
      zulLog::Log("devserver", "[devHttp] handler failed", r.Target, e);
      answer = Text(500, "internal error");
    }
    c.response.code = answer.Status;
    zulHttp::HeaderSet(c.response.header, "Content-Type", answer.ContentType);
    zulHttp::HeaderSet(c.response.header, "Cache-Control", "no-store");
    c.response.SetBody(std::move(answer.Body));
  };
}

zulHttp::ServerOptions serverOptions(const Options& o) {
  zulHttp::ServerOptions s;
  s.maxBody = o.BodyLimit;
  s.maxHead = 64 * 1024;
  s.idleTimeout = o.IdleTimeout;
  // Request and write timeouts share the idle time, so a client that sends or reads slowly is cut
  // after the same span.
  s.requestTimeout = o.IdleTimeout;
  s.writeTimeout = o.IdleTimeout;
  s.maxHandlers = static_cast<std::size_t>(std::max(1, o.Threads));
  s.maxConnections = 512;
  s.maxQueuedRequests = 512;
  return s;
}

}  // namespace

struct Server::Impl {
  std::vector<std::unique_ptr<zulHttp::Server>> servers;
  std::once_flag stopOnce;
  std::mutex mu;
  std::condition_variable stoppedCv;
  bool stopped = false;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  Stop();
}

zulErr::Result<std::unique_ptr<Server>> Server::Start(
    std::vector<Listener> listeners, Options options,
    const std::function<void(const Server&)>& onBound) {
  auto impl = std::make_unique<Impl>();
  for (auto& l : listeners) {
    std::string addr = zulNet::JoinHostPort(l.Host, l.Port);
    auto bound = zulHttp::Server::Bind(addr, adapt(std::move(l.Handle)), serverOptions(options));
    // The listeners bound so far close with impl.
    if (!bound) return zulErr::Fail("[devHttp] listen " + addr + ": " + bound.error().Message());
    impl->servers.push_back(std::move(*bound));
  }
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Server> server(new Server(std::move(impl)));
  if (onBound) onBound(*server);
  // Serving starts only after onBound returns, so no request is handled before then.
  for (auto& s : server->impl_->servers) s->Serve();
  return server;
}

uint16_t Server::Port(size_t i) const {
  // at throws std::out_of_range for an index past the listeners.
  return impl_->servers.at(i)->Port();
}

void Server::Wait() {
  std::unique_lock lock(impl_->mu);
  // The predicate returns at once when Stop already ran and ignores spurious wakeups.
  impl_->stoppedCv.wait(lock, [&] { return impl_->stopped; });
}

void Server::Stop() {
  std::call_once(impl_->stopOnce, [&] {
    // Each server stops accepting, closes its connections and waits for its
    // handlers; the ports are free when Stop returns.
    for (auto& s : impl_->servers) s->Close();
    {
      std::lock_guard lock(impl_->mu);
      // Setting the flag under the mutex means a Wait that has just found it false is already
      // waiting when notify_all runs.
      impl_->stopped = true;
    }
    impl_->stoppedCv.notify_all();
  });
}

}  // namespace devHttp
