#include "zul/zulNet/zulHttp/zulHttpTesting/zulHttpTesting.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zulHttpTesting {

namespace {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Every bind and connect in this file uses this address.
const asio::ip::address kLoopback = asio::ip::make_address_v4("127.0.0.1");

std::string hostOf(uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

// One accepted connection. Its socket belongs to an io_context of its own that
// only the connection's thread runs, so that a stop can be posted to it: a
// shutdown from another thread does not wake a blocked read everywhere (wine).
struct Connection {
  asio::io_context io;
  tcp::socket socket{io};
  std::thread thread;

  // Runs one asynchronous operation to its end on this thread; what it ended with.
  template <typename Start>
  boost::system::error_code run(Start start) {
    // The completion handler stores the result and sets done. Handlers run one at a time until
    // done is set. If the io_context runs out of work first, for example after a stop, the result
    // is operation_aborted.
    boost::system::error_code result;
    bool done = false;
    start([&](boost::system::error_code ec, size_t) {
      result = ec;
      done = true;
    });
    // A previous run that ran out of work leaves the io_context stopped, and run_one would then
    // return 0 at once.
    io.restart();
    while (!done && io.run_one() != 0) {
    }
    return done ? result : asio::error::operation_aborted;
  }

  // Reads and drops what the client sends until it leaves or the server stops.
  void waitForClientToLeave() {
    // Keeps reading while reads succeed. It ends on any error, including eof when the client
    // leaves or the close posted by stop.
    char buf[4096];
    while (!run([&](auto done) { socket.async_read_some(asio::buffer(buf), done); })) {
    }
  }

  // Ends the connection from any thread: the pending operation ends at once.
  void stop() {
    // The close runs on the connection's own thread inside run_one. The pending operation then
    // completes with an error and run returns.
    asio::post(io, [this] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
  }
};
}  // namespace

struct Server::State {
  Handler handler;
  asio::io_context io;  // the acceptor's, run by the accept thread
  tcp::acceptor acceptor{io};
  mutable std::mutex lock;
  std::condition_variable seenChanged;
  bool stopping = false;
  int open = 0;
  std::vector<Received> seen;
  std::list<std::unique_ptr<Connection>> connections;  // joined by the destructor
  std::thread acceptThread;

  void serve(Connection& c) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      // A fresh parser for each request, with a 64 MiB body limit. The buffer lives across
      // requests, so bytes already read from a pipelined next request are kept.
      http::request_parser<http::string_body> parser;
      parser.body_limit(64u << 20);
      // Any read error, including eof when the client leaves, ends the connection.
      if (c.run([&](auto done) { http::async_read(c.socket, buffer, parser, done); })) return;
      const auto& req = parser.get();
      // Version 10 is reported as HTTP/1.0, and every other version as HTTP/1.1.
      Received r{std::string(req.method_string()),
                 std::string(req.target()),
                 req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1",
                 {},
                 req.body()};
      for (const auto& f : req) zulHttp::HeaderAdd(r.Headers, f.name_string(), f.value());
      {
        // The request is recorded before the handler runs, so WaitForRequest sees it even when the
        // answer stalls or never comes.
        std::lock_guard l(lock);
        seen.push_back(r);
      }
      seenChanged.notify_all();
      Answer a = handler(r);
      // Raw bytes are written exactly as given, without framing. The connection then ends, or with
      // Stall it is held until the client leaves.
      if (a.Raw) {
        auto ec =
            c.run([&](auto done) { asio::async_write(c.socket, asio::buffer(*a.Raw), done); });
        if (!ec && a.Stall) c.waitForClientToLeave();
        return;
      }
      // Stall without Raw sends no answer at all.
      if (a.Stall) return c.waitForClientToLeave();
      http::response<http::string_body> res{static_cast<http::status>(a.Status), req.version()};
      for (const auto& [name, value] : a.Headers) res.insert(name, value);
      res.body() = std::move(a.Body);
      // The connection stays open only if the request allows it and the answer does not ask to
      // close. prepare_payload sets the length header from the body.
      bool keep = req.keep_alive() && !a.Close;
      res.keep_alive(keep);
      res.prepare_payload();
      if (c.run([&](auto done) { http::async_write(c.socket, res, done); }) || !keep) return;
    }
  }

  void accept() {
    // The Connection is made before the accept so its socket can receive the peer. The lambda owns
    // it, and on success it moves into connections. On other errors it is dropped and accepting
    // goes on.
    auto c = std::make_unique<Connection>();
    auto* next = c.get();
    acceptor.async_accept(next->socket,
                          [this, c = std::move(c)](boost::system::error_code ec) mutable {
                            std::lock_guard l(lock);
                            // Nothing is re-armed after a stop or an aborted accept, so io.run in
                            // the accept thread runs out of work and returns.
                            if (stopping || ec == asio::error::operation_aborted) return;
                            if (!ec) {
                              Connection* conn = c.get();
                              ++open;
                              // The thread closes its socket, then lowers open under the lock.
                              conn->thread = std::thread([this, conn] {
                                serve(*conn);
                                boost::system::error_code ignored;
                                conn->socket.close(ignored);
                                std::lock_guard l(lock);
                                --open;
                              });
                              connections.push_back(std::move(c));
                            }
                            accept();
                          });
  }
};

Server::Server(Handler handler) : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  tcp::endpoint ep(kLoopback, 0);
  // These overloads throw on failure, so a Server that is constructed is listening.
  state_->acceptor.open(ep.protocol());
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  // The first accept is armed before the thread starts, so io.run has work and does not return at
  // once.
  state_->accept();
  state_->acceptThread = std::thread([st = state_.get()] { st->io.run(); });
}

Server::~Server() {
  {
    std::lock_guard l(state_->lock);
    state_->stopping = true;
    // Ends every connection, stalled ones and those a client holds open.
    for (auto& c : state_->connections) c->stop();
  }
  // The acceptor is closed on its own thread. The pending accept ends as aborted and is not
  // re-armed, so the accept thread can be joined.
  asio::post(state_->io, [st = state_.get()] {
    boost::system::error_code ignored;
    st->acceptor.close(ignored);
  });
  state_->acceptThread.join();
  // After the accept thread has joined, connections can no longer change.
  for (auto& c : state_->connections) c->thread.join();
}

std::string Server::Host() const {
  return hostOf(port_);
}

std::string Server::Url(std::string_view path) const {
  return "http://" + Host() + std::string(path);
}

int Server::Requests() const {
  std::lock_guard l(state_->lock);
  return static_cast<int>(state_->seen.size());
}

int Server::OpenConnections() const {
  std::lock_guard l(state_->lock);
  return state_->open;
}

std::vector<Received> Server::Seen() const {
  std::lock_guard l(state_->lock);
  return state_->seen;
}

std::optional<Received> Server::WaitForRequest(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock l(state_->lock);
  // n counts from zero. This waits until more than n requests have been seen, and gives nullopt if
  // limit passes first.
  if (!state_->seenChanged.wait_for(l, limit, [&] { return state_->seen.size() > n; })) {
    return std::nullopt;
  }
  return state_->seen[n];
}

zulHttp::ClientResponse Fetch(uint16_t port, std::string_view method, std::string_view target,
                              std::string_view body, const std::vector<std::string>& headers) {
  std::string text = std::string(method) + " " + std::string(target) +
                     " HTTP/1.1\r\nHost: " + hostOf(port) + "\r\n";
  for (const auto& h : headers) text += h + "\r\n";
  // Like a usual client: a length for every body, and for an empty one of a
  // method that sends one.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  // Asks the server to end the connection after its single answer.
  text += "Connection: close\r\n\r\n";
  text += body;
  return RawExchange(port, text);
}

zulHttp::ClientResponse RawExchange(uint16_t port, std::string_view bytes) {
  auto answers = zulHttp::Exchange(hostOf(port), {std::string(bytes)});
  // A failed exchange, or one with no answer, gives an empty ClientResponse.
  if (!answers || answers->empty()) return {};
  return std::move(answers->front());
}

struct RawConnection::Socket {
  asio::io_context io;
  tcp::socket s{io};
};

RawConnection::RawConnection(uint16_t port) : socket_(std::make_unique<Socket>()) {
  boost::system::error_code ec;
  socket_->s.connect({kLoopback, port}, ec);
  // A failed connect throws, so a constructed RawConnection is connected.
  if (ec) throw std::runtime_error("connect " + hostOf(port) + ": " + ec.message());
}

RawConnection::~RawConnection() = default;

bool RawConnection::Send(std::string_view bytes) {
  boost::system::error_code ec;
  // Read leaves the socket non-blocking, so Send switches it back. The write then blocks until
  // every byte is sent or an error occurs.
  socket_->s.non_blocking(false, ec);
  asio::write(socket_->s, asio::buffer(bytes), ec);
  return !ec;
}

std::string RawConnection::Read(std::chrono::milliseconds limit, std::string_view until) {
  using namespace std::chrono_literals;
  std::string out;
  boost::system::error_code ec;
  // Polls without blocking, sleeping 5ms between empty reads, until limit passes, until appears,
  // or the socket reports an error.
  socket_->s.non_blocking(true, ec);
  if (ec) {
    closed_ = true;
    return out;
  }
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    char buf[65536];
    size_t n = socket_->s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    // until is checked before the error, so data that arrives together with eof still ends the
    // read as a match.
    if (!until.empty() && out.find(until) != std::string::npos) break;
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(5ms);
      continue;
    }
    if (ec) {
      closed_ = true;
      // eof is an orderly close. Any other error, such as a reset, also sets reset_.
      reset_ = ec != asio::error::eof;
      break;
    }
  }
  return out;
}

bool RawConnection::ClosedWithin(std::chrono::milliseconds limit) {
  // Reads and discards whatever arrives. Once closed_ has been set by an earlier Read, it stays
  // true.
  Read(limit);
  return closed_;
}

void RawConnection::Close() {
  boost::system::error_code ec;
  socket_->s.close(ec);
}

}  // namespace zulHttpTesting
