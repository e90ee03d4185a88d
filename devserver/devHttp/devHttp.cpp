#include "devserver/devHttp/devHttp.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "zul/zulLog/zulLog.h"
#include "zul/zulNet/zulNet.h"
#include "zulSettings/Settings.h"

namespace devHttp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

std::string Request::Path() const {
  return Target.substr(0, Target.find('?'));
}

std::string Request::Query() const {
  auto q = Target.find('?');
  return q == std::string::npos ? std::string() : Target.substr(q + 1);
}

Response Text(int status, std::string body) {
  return Response{status, "text/plain; charset=utf-8", std::move(body)};
}

Response Json(std::string body) {
  return Response{200, "application/json; charset=utf-8", std::move(body)};
}

Options DefaultOptions() {
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  return Options{static_cast<size_t>(zulSettings::devBodyLimit),
                 std::chrono::seconds(zulSettings::devIdleTimeoutSeconds), std::max(4, cores)};
}

// Members in this order: the io_context destroys the coroutine frames that still
// refer to the handlers, so the handlers outlive it; the acceptors go first.
struct Server::Impl {
  Options options;
  std::vector<Handler> handlers;
  asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::jthread> threads;
  std::once_flag stopOnce;
  std::mutex mu;
  std::condition_variable stoppedCv;
  bool stopped = false;
};

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

http::response<http::string_body> makeAnswer(const Response& r, unsigned version, bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(r.Status), version};
  res.set(http::field::content_type, r.ContentType);
  res.set(http::field::cache_control, "no-store");
  res.body() = r.Body;
  res.keep_alive(keepAlive);
  res.prepare_payload();
  return res;
}

asio::awaitable<void> session(tcp::socket socket, const Handler& handler, Options options) {
  beast::tcp_stream stream(std::move(socket));
  beast::error_code endpointError;
  auto remote = stream.socket().remote_endpoint(endpointError);
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(options.BodyLimit);
    stream.expires_after(options.IdleTimeout);
    auto [readError, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    (void)n;
    if (readError == http::error::body_limit) {
      auto res = makeAnswer(Text(413, "request body too large"), 11, false);
      stream.expires_after(options.IdleTimeout);
      (void)co_await http::async_write(stream, res, kTuple);
      break;
    }
    if (readError) break;  // closed, timed out or malformed: nothing to answer
    auto& req = parser.get();
    Request r;
    r.Method = std::string(req.method_string());
    r.Target = std::string(req.target());
    r.ContentType = std::string(req[http::field::content_type]);
    r.Body = std::move(req.body());
    if (!endpointError) {
      r.RemoteAddress = remote.address().to_string();
      r.RemoteIsLoopback = remote.address().is_loopback();
    }
    Response answer;
    try {
      answer = handler(r);
    } catch (...) {
      auto e = zulErr::CurrentExceptionToError();
      zulLog::Log("devserver", "[devHttp] handler failed", r.Target, e);
      answer = Text(500, "internal error");
    }
    bool keepAlive = req.keep_alive();
    auto res = makeAnswer(answer, req.version(), keepAlive);
    stream.expires_after(options.IdleTimeout);
    auto [writeError, m] = co_await http::async_write(stream, res, kTuple);
    (void)m;
    if (writeError || !keepAlive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, const Handler& handler, Options options) {
  for (;;) {
    // Each connection on a strand of its own: the stream's time-out handler
    // and the session's coroutine never run at once on two threads.
    auto strand = asio::make_strand(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(strand, kTuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      asio::steady_timer t(acceptor.get_executor(), std::chrono::milliseconds(50));
      (void)co_await t.async_wait(kTuple);
      continue;
    }
    asio::co_spawn(strand, session(tcp::socket(std::move(socket)), handler, options),
                   asio::detached);
  }
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  Stop();
}

zulErr::Result<std::unique_ptr<Server>> Server::Start(
    std::vector<Listener> listeners, Options options,
    const std::function<void(const Server&)>& onBound) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  for (auto& l : listeners) {
    beast::error_code ec;
    auto address = asio::ip::make_address(l.Host, ec);
    if (ec) return zulErr::Fail("[devHttp] bad listen address " + l.Host + ": " + ec.message());
    tcp::endpoint ep(address, l.Port);
    auto acceptor = std::make_unique<tcp::acceptor>(impl->ioc);
    if (acceptor->open(ep.protocol(), ec); !ec) {
      acceptor->set_option(asio::socket_base::reuse_address(true), ec);
      acceptor->bind(ep, ec);
    }
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return zulErr::Fail("[devHttp] listen " + zulNet::JoinHostPort(l.Host, l.Port) + ": " +
                          ec.message());
    }
    impl->acceptors.push_back(std::move(acceptor));
    impl->handlers.push_back(std::move(l.Handle));
  }
  std::unique_ptr<Server> server(new Server(std::move(impl)));
  Impl* im = server->impl_.get();
  if (onBound) onBound(*server);
  for (size_t i = 0; i < im->acceptors.size(); ++i) {
    asio::co_spawn(im->ioc, acceptLoop(*im->acceptors[i], im->handlers[i], options),
                   asio::detached);
  }
  for (int i = 0; i < options.Threads; ++i) {
    im->threads.emplace_back([ioc = &im->ioc] { ioc->run(); });
  }
  return server;
}

uint16_t Server::Port(size_t i) const {
  beast::error_code ec;
  return impl_->acceptors.at(i)->local_endpoint(ec).port();
}

void Server::Wait() {
  std::unique_lock lock(impl_->mu);
  impl_->stoppedCv.wait(lock, [&] { return impl_->stopped; });
}

void Server::Stop() {
  std::call_once(impl_->stopOnce, [&] {
    impl_->ioc.stop();
    for (auto& t : impl_->threads) {
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
    // No thread runs the io_context any more, so the acceptors can be closed
    // here; the ports are free when Stop returns.
    for (auto& a : impl_->acceptors) {
      beast::error_code ignored;
      a->close(ignored);
    }
    {
      std::lock_guard lock(impl_->mu);
      impl_->stopped = true;
    }
    impl_->stoppedCv.notify_all();
  });
}

}  // namespace devHttp
