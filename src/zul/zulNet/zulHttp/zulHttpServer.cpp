#include "zul/zulNet/zulHttp/zulHttpServer.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "zul/zulLog/zulLog.h"
#include "zul/zulNet/socket.h"
#include "zul/zulNet/zulNet.h"

namespace zulHttp {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using BeastRequest = http::request<http::string_body>;
using BeastResponse = http::response<http::string_body>;
using Parser = http::request_parser<http::string_body>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Collects what Context::WriteToResponseWriter writes.
class BufferWriter : public ResponseWriter {
 public:
  Header& HeaderMap() override { return header; }
  void WriteHeader(int c) override { code = c; }
  void Write(std::string_view bytes) override { body.append(bytes); }

  Header header;
  int code = 200;
  std::string body;
};

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  return true;
}

// A header value can never end the header line: line breaks become spaces.
std::string sanitizeHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

void addAnswerHeaders(BeastResponse& res, const AnswerHeaders& extra) {
  for (const auto& [name, value] : extra) {
    if (res.find(name) == res.end()) res.set(name, value);
  }
}

BeastResponse plainAnswer(int code, std::string_view text, const AnswerHeaders& extra) {
  BeastResponse res{static_cast<http::status>(code), 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  addAnswerHeaders(res, extra);
  res.body() = std::string(text);
  res.prepare_payload();
  res.keep_alive(false);
  return res;
}

// The answer to a request the parser refused, or none when the peer just went
// away, was too slow or the socket failed (nothing can be written back then).
bool refusalFor(const beast::error_code& ec, BeastResponse& out, const AnswerHeaders& extra) {
  if (ec == http::error::body_limit) {
    out = plainAnswer(413, "413 Request Entity Too Large", extra);
  } else if (ec == http::error::header_limit) {
    out = plainAnswer(431, "431 Request Header Fields Too Large", extra);
  } else if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return false;  // the peer went away
  } else if (ec.category() == http::make_error_code(http::error::bad_method).category()) {
    out = plainAnswer(400, "400 Bad Request", extra);
  } else {
    return false;  // a socket error or a time-out
  }
  return true;
}

// Runs the handler for one parsed request and builds the answer.
BeastResponse serveOne(BeastRequest& req, const HandlerFunc& handler, std::string_view remoteAddr,
                       const AnswerHeaders& extra) {
  auto url = ParseRequestTarget(req.target());
  if (!url) return plainAnswer(400, "400 Bad Request", extra);
  Context c;
  c.request.method = std::string(req.method_string());
  c.request.requestURI = std::string(req.target());
  c.request.urlObj = std::move(*url);
  for (const auto& field : req) {
    HeaderAdd(c.request.header, field.name_string(), std::string(field.value()));
  }
  Url& u = c.request.urlObj;
  if (HeaderGet(c.request.header, "X-Forwarded-Proto") == "https") {
    u.Scheme = "https";
  } else if (u.Scheme.empty()) {
    u.Scheme = "http";
  }
  if (u.Host.empty()) u.Host = std::string(req[http::field::host]);
  c.request.body = std::move(req.body());
  c.request.remoteAddr = std::string(remoteAddr);

  BufferWriter w;
  auto st = zulErr::PanicToErrorAndLog([&] {
    handler(c);
    c.WriteToResponseWriter(w);
  });
  if (!st) {
    // Only a handler without its own boundary gets here.
    w = BufferWriter{};
    Context failed;
    failed.Error(st.error());
    failed.WriteToResponseWriter(w);
  }

  int code = w.code >= 100 && w.code <= 999 ? w.code : 500;
  BeastResponse res{static_cast<http::status>(code), req.version() == 10 ? 10u : 11u};
  for (const auto& [name, values] : w.header) {
    if (!validHeaderName(name)) continue;
    for (const auto& v : values) res.insert(name, sanitizeHeaderValue(v));
  }
  addAnswerHeaders(res, extra);
  if (req.method() != http::verb::head) res.body() = std::move(w.body);
  res.keep_alive(req.keep_alive());
  return res;
}

void prepareParser(Parser& p, std::size_t maxHead, std::size_t maxBody) {
  p.header_limit(static_cast<std::uint32_t>(maxHead));
  p.body_limit(maxBody);
}

std::string endpointText(const tcp::endpoint& ep) {
  return zulNet::JoinHostPort(ep.address().to_string(), ep.port());
}

// The handler tasks of a server: up to maxThreads threads take the queued work
// in order; a thread with nothing to do for idleTime ends. Every accepted piece
// of work runs, also while the pool shuts down (its connection waits for it).
class HandlerPool {
 public:
  HandlerPool(std::size_t maxThreads, std::size_t maxQueued, std::chrono::milliseconds idleTime)
      : maxThreads_(std::max<std::size_t>(1, maxThreads)),
        maxQueued_(maxQueued),
        idleTime_(idleTime) {}
  ~HandlerPool() { Shutdown(); }

  // False when every task is taken and the queue is full, when the pool shuts
  // down, or when no task could be made and none runs; the work is then not run.
  bool TryRun(std::function<void()> work) {
    std::list<Worker> finished;
    bool accepted = false;
    {
      std::lock_guard lock(mu_);
      reapLocked(finished);
      if (!stopping_) accepted = enqueueLocked(std::move(work));
    }
    for (auto& w : finished) w.thread.join();
    return accepted;
  }

  // Runs what was accepted, then ends and joins every task.
  void Shutdown() {
    std::list<Worker> all;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
      all.splice(all.end(), workers_);
    }
    for (auto& w : all) {
      if (w.thread.joinable()) w.thread.join();
    }
  }

  std::size_t Busy() const {
    std::lock_guard lock(mu_);
    return running_ + queue_.size();
  }

 private:
  struct Worker {
    std::thread thread;
    bool done = false;  // under mu_
  };

  bool enqueueLocked(std::function<void()>&& work) {
    if (idle_ > queue_.size()) {
      queue_.push_back(std::move(work));
      cv_.notify_one();
      return true;
    }
    if (workers_.size() < maxThreads_) {
      queue_.push_back(std::move(work));
      try {
        Worker& w = workers_.emplace_back();
        w.thread = std::thread([this, &w] { loop(w); });
        return true;
      } catch (const std::system_error& e) {
        workers_.pop_back();
        zulLog::Log("zulHttp", "[Server] cannot start a handler task: " + std::string(e.what()));
        // The work waits for a running task when there is one.
        if (!workers_.empty() && queue_.size() <= maxQueued_) return true;
        queue_.pop_back();
        return false;
      }
    }
    if (queue_.size() < maxQueued_) {
      queue_.push_back(std::move(work));
      return true;
    }
    return false;
  }

  void reapLocked(std::list<Worker>& out) {
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->done) out.splice(out.end(), workers_, it);
      it = next;
    }
  }

  void loop(Worker& self) {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      bool woken = cv_.wait_for(lock, idleTime_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!queue_.empty()) {
        std::function<void()> work = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        try {
          work();
        } catch (...) {
          zulLog::Log("zulHttp", "[Server] handler task failed",
                      zulErr::CurrentExceptionToError().Message());
        }
        lock.lock();
        --running_;
        continue;
      }
      if (stopping_ || !woken) {
        self.done = true;
        return;
      }
    }
  }

  const std::size_t maxThreads_;
  const std::size_t maxQueued_;
  const std::chrono::milliseconds idleTime_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::list<Worker> workers_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace

// ---- ServeMux ----

void ServeMux::Handle(std::string pattern, HandlerFunc handler) {
  for (auto& r : routes_) {
    if (r.first == pattern) {
      r.second = std::move(handler);
      return;
    }
  }
  routes_.emplace_back(std::move(pattern), std::move(handler));
}

const HandlerFunc* ServeMux::Match(std::string_view path) const {
  const std::pair<std::string, HandlerFunc>* best = nullptr;
  for (const auto& r : routes_) {
    const std::string& p = r.first;
    bool hit = p.ends_with('/') ? path.starts_with(p) : path == p;
    if (hit && (!best || p.size() > best->first.size())) best = &r;
  }
  return best ? &best->second : nullptr;
}

void ServeMux::Serve(Context& c) const {
  if (const HandlerFunc* h = Match(c.request.urlObj.Path)) {
    (*h)(c);
    return;
  }
  c.NotFound("404 page not found");
}

// ---- ServeBytes ----

std::string ServeBytes(std::string_view bytes, const HandlerFunc& handler,
                       std::string_view remoteAddr, const AnswerHeaders& answerHeaders) {
  std::string out;
  std::size_t used = 0;
  while (used < bytes.size()) {
    Parser parser;
    prepareParser(parser, kMaxRequestHead, kMaxRequestBody);
    parser.eager(true);
    beast::error_code ec;
    while (!parser.is_done()) {
      std::size_t n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
      used += n;
      if (ec && ec != http::error::need_more) break;
      ec = {};
      if (n == 0 || used == bytes.size()) {
        // The parser can take no more of what there is (or there is no more):
        // the stream ends here, and an unfinished request goes unanswered.
        if (parser.is_done()) break;
        parser.put_eof(ec);
        if (ec || !parser.is_done()) return out;
      }
    }
    BeastResponse res;
    if (ec) {
      if (refusalFor(ec, res, answerHeaders)) {
        std::ostringstream os;
        os << res;
        out += os.str();
      }
      return out;
    }
    res = serveOne(parser.get(), handler, remoteAddr, answerHeaders);
    std::ostringstream os;
    os << res;
    out += os.str();
    if (!res.keep_alive()) return out;
  }
  return out;
}

// ---- Server ----

// One accepted connection; its socket and deadline are used only on its strand.
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(tcp::socket s) : socket(std::move(s)), deadline(socket.get_executor()) {}

  // Ends the connection: pending reads and writes are cancelled and the socket
  // is shut down and closed (on every system the pending operations then end).
  void Abort() {
    beast::error_code ignored;
    socket.cancel(ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
  // The time the next operations together may take; Abort when it passes.
  void Arm(std::chrono::milliseconds limit) {
    deadline.expires_after(limit);
    deadline.async_wait([self = shared_from_this()](const beast::error_code& ec) {
      // Re-armed or disarmed meanwhile: an older wait has nothing to do.
      if (ec || self->deadline.expiry() > std::chrono::steady_clock::now()) return;
      self->Abort();
    });
  }
  void Disarm() { deadline.cancel(); }

  tcp::socket socket;
  asio::steady_timer deadline;
  std::string remoteAddr;
};

struct Server::Impl {
  HandlerFunc handler;
  ServerOptions options;
  // Declared before everything that uses it: destroyed last.
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  asio::strand<asio::io_context::executor_type> acceptStrand{ioc.get_executor()};
  tcp::acceptor acceptor{acceptStrand};
  // Wakes the accept loop when a connection ends (on acceptStrand).
  asio::steady_timer slotFreed{acceptStrand};
  tcp::endpoint bound;
  std::unique_ptr<HandlerPool> pool;
  std::vector<std::thread> ioThreads;
  std::once_flag serveOnce;
  std::once_flag closeOnce;

  mutable std::mutex mu;
  std::condition_variable changed;
  bool serving = false;
  bool closing = false;
  bool acceptLoopDone = false;
  bool capReached = false;  // logged once per episode
  std::uint64_t nextId = 0;
  std::map<std::uint64_t, std::shared_ptr<Connection>> live;
  std::atomic<bool> busyLogged{false};

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> acceptConnections();
  asio::awaitable<void> session(std::shared_ptr<Connection> conn, std::uint64_t id);
  asio::awaitable<void> serveConnection(Connection& conn);
  // Runs the handler on a handler task; false when none could take it.
  asio::awaitable<bool> runHandler(BeastRequest& req, const std::string& remoteAddr,
                                   BeastResponse& res);
  // True while fewer than maxConnections are open (logs when the cap is hit).
  bool roomForAnother();
};

bool Server::Impl::roomForAnother() {
  std::lock_guard lock(mu);
  if (live.size() < options.maxConnections) {
    capReached = false;
    return true;
  }
  if (!capReached) {
    capReached = true;
    zulLog::Log("zulHttp", "[Server] connection limit reached; new connections wait",
                static_cast<std::int64_t>(options.maxConnections));
  }
  return false;
}

asio::awaitable<void> Server::Impl::acceptLoop() {
  try {
    co_await acceptConnections();
  } catch (...) {
    zulLog::Log("zulHttp", "[Server.accept] " + zulErr::CurrentExceptionToError().Message());
  }
  std::lock_guard lock(mu);
  acceptLoopDone = true;
  changed.notify_all();
}

asio::awaitable<void> Server::Impl::acceptConnections() {
  for (;;) {
    while (!roomForAnother()) {
      // A connection that ends cancels this wait; the hour only bounds it.
      slotFreed.expires_after(std::chrono::hours(1));
      (void)co_await slotFreed.async_wait(kTuple);
      if (!acceptor.is_open()) co_return;
    }
    // Each connection on a strand of its own: its time-outs and its reads and
    // writes never run at once on two threads.
    auto strand = asio::make_strand(ioc);
    auto [ec, socket] = co_await acceptor.async_accept(strand, kTuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: pause instead of spinning.
      zulLog::Log("zulHttp", "[Server.accept] " + ec.message());
      asio::steady_timer pause(acceptStrand, std::chrono::milliseconds(50));
      (void)co_await pause.async_wait(kTuple);
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    zulNet::SetTcpKeepAlivePeriod(static_cast<intptr_t>(socket.native_handle()),
                                  options.tcpKeepAliveSeconds);
    auto remote = socket.remote_endpoint(ignored);
    auto conn = std::make_shared<Connection>(std::move(socket));
    if (!ignored) conn->remoteAddr = endpointText(remote);
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mu);
      if (closing) {
        conn->Abort();
        co_return;
      }
      id = nextId++;
      live.emplace(id, conn);
    }
    asio::co_spawn(strand, session(conn, id), asio::detached);
  }
}

asio::awaitable<void> Server::Impl::session(std::shared_ptr<Connection> conn, std::uint64_t id) {
  try {
    co_await serveConnection(*conn);
  } catch (...) {
    zulLog::Log("zulHttp", "[Server.connection] " + zulErr::CurrentExceptionToError().Message());
  }
  conn->Disarm();
  beast::error_code ignored;
  conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
  conn->socket.close(ignored);
  std::lock_guard lock(mu);
  live.erase(id);
  // Wakes the accept loop, which now finds room. Posted under the lock: Close
  // waits for the empty list under it, so the I/O context is still there.
  asio::post(acceptStrand, [this] { slotFreed.cancel(); });
  changed.notify_all();
}

asio::awaitable<void> Server::Impl::serveConnection(Connection& conn) {
  tcp::socket& stream = conn.socket;
  beast::flat_buffer buffer;
  for (;;) {
    if (buffer.size() == 0) {
      // Idle: the next request has not started.
      conn.Arm(options.idleTimeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
      if (ec) co_return;  // closed, reset or idle too long
      buffer.commit(n);
    }
    Parser parser;
    prepareParser(parser, options.maxHead, options.maxBody);
    // The whole request within requestTimeout: a sender that trickles is cut.
    conn.Arm(options.requestTimeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    if (!ec && !parser.is_done() &&
        beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      BeastResponse cont{http::status::continue_, 11};
      auto [wec, wn] = co_await http::async_write(stream, cont, kTuple);
      ec = wec;
    }
    if (!ec && !parser.is_done()) {
      auto [rec, rn] = co_await http::async_read(stream, buffer, parser, kTuple);
      ec = rec;
    }
    if (ec) {
      BeastResponse refusal;
      if (refusalFor(ec, refusal, options.answerHeaders)) {
        conn.Arm(options.writeTimeout);
        (void)co_await http::async_write(stream, refusal, kTuple);
      }
      co_return;
    }
    // No time limit while the handler runs: nothing is pending on the socket.
    conn.Disarm();
    BeastResponse res;
    if (!co_await runHandler(parser.get(), conn.remoteAddr, res)) {
      if (!busyLogged.exchange(true)) {
        zulLog::Log("zulHttp", "[Server] every handler task is busy; answering 503");
      }
      res = plainAnswer(503, "503 Service Unavailable", options.answerHeaders);
    } else {
      busyLogged.store(false);
    }
    bool keepAlive = res.keep_alive();
    // A client that does not take its answer is cut after writeTimeout.
    conn.Arm(options.writeTimeout);
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    if (wec || !keepAlive) co_return;
  }
}

asio::awaitable<bool> Server::Impl::runHandler(BeastRequest& req, const std::string& remoteAddr,
                                               BeastResponse& res) {
  auto initiate = [this, &req, &remoteAddr, &res](auto completion) {
    // The completion resumes the connection's coroutine on its strand.
    auto done = std::make_shared<decltype(completion)>(std::move(completion));
    auto ex = asio::get_associated_executor(*done);
    bool accepted = pool->TryRun([this, &req, &remoteAddr, &res, done, ex] {
      res = serveOne(req, handler, remoteAddr, options.answerHeaders);
      asio::post(ex, [done] { std::move (*done)(true); });
    });
    if (!accepted) asio::post(ex, [done] { std::move (*done)(false); });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
      std::move(initiate), asio::use_awaitable);
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  Close();
}

zulErr::Result<std::unique_ptr<Server>> Server::Bind(std::string_view addr, HandlerFunc handler,
                                                     ServerOptions options) {
  std::string address(addr.empty() ? ":80" : addr);
  auto hp = zulNet::SplitHostPort(address);
  if (!hp) return zulErr::Fail("listen tcp " + address + ": " + hp.error().Message());
  auto [host, port] = std::move(*hp);
  if (host.empty()) host = "0.0.0.0";
  if (host == "localhost") host = "127.0.0.1";
  beast::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return zulErr::Fail("listen tcp " + address + ": no such host");

  auto impl = std::make_shared<Impl>();
  impl->handler = std::move(handler);
  impl->options = std::move(options);
  tcp::endpoint ep(ip, port);
  std::string step = "socket";
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) {
    zulNet::PrepareListenSocket(static_cast<intptr_t>(impl->acceptor.native_handle()));
    step = "bind";
    impl->acceptor.bind(ep, ec);
  }
  if (!ec) {
    step = "listen";
    impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (!ec) impl->bound = impl->acceptor.local_endpoint(ec);
  if (ec) return zulErr::Fail("listen tcp " + address + ": " + step + ": " + ec.message());
  const ServerOptions& o = impl->options;
  impl->pool = std::make_unique<HandlerPool>(o.maxHandlers, o.maxQueuedRequests, o.handlerIdleTime);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

zulErr::Result<std::unique_ptr<Server>> Server::Listen(std::string_view addr, HandlerFunc handler,
                                                       ServerOptions options) {
  auto server = Bind(addr, std::move(handler), std::move(options));
  if (server) (*server)->Serve();
  return server;
}

void Server::Serve() {
  Impl* im = impl_.get();
  std::call_once(im->serveOnce, [im] {
    {
      std::lock_guard lock(im->mu);
      if (im->closing) return;
      im->serving = true;
    }
    if (im->options.onBound) im->options.onBound(im->bound.port());
    asio::co_spawn(im->acceptStrand, im->acceptLoop(), asio::detached);
    int threads = std::max(1, im->options.ioThreads);
    for (int i = 0; i < threads; ++i) {
      im->ioThreads.emplace_back([im] { im->ioc.run(); });
    }
  });
}

std::uint16_t Server::Port() const {
  return impl_->bound.port();
}

std::string Server::Addr() const {
  return endpointText(impl_->bound);
}

std::size_t Server::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->live.size();
}

std::size_t Server::BusyHandlers() const {
  return impl_->pool->Busy();
}

void Server::Close() {
  Impl* im = impl_.get();
  std::call_once(im->closeOnce, [im] {
    std::vector<std::shared_ptr<Connection>> open;
    bool serving;
    {
      std::lock_guard lock(im->mu);
      im->closing = true;
      serving = im->serving;
      for (const auto& [id, conn] : im->live) open.push_back(conn);
    }
    if (!serving) {
      beast::error_code ignored;
      im->acceptor.close(ignored);
    } else {
      asio::post(im->acceptStrand, [im] {
        beast::error_code ignored;
        im->acceptor.close(ignored);
        im->slotFreed.cancel();
      });
      // Each connection is closed on its own strand; a handler that runs
      // finishes first and its answer then finds the connection closed.
      for (auto& conn : open) {
        asio::post(conn->socket.get_executor(), [conn] { conn->Abort(); });
      }
      std::unique_lock lock(im->mu);
      im->changed.wait(lock, [im] { return im->acceptLoopDone && im->live.empty(); });
    }
    im->pool->Shutdown();
    // Nothing waits any more: the I/O threads run what is still queued (the
    // connections' cancelled deadlines) and return.
    im->work.reset();
    for (auto& t : im->ioThreads) t.join();
  });
}

}  // namespace zulHttp
