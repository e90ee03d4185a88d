// The HTTP/1.1 server of the program (the control server) and of the devserver's
// services, and the same request path driven from a byte buffer (no sockets)
// for fuzzing and tests.
//
// Limits, all in ServerOptions: connections served at once (more wait in the
// listen queue until one ends), a connection's idle time before a request and
// the time a request may take to arrive whole (a slow sender is cut), the time
// an answer may take to be taken (a client that never reads is cut), the size
// of a request, and the handler tasks that run at once (further requests wait
// in a bounded queue; beyond it, or when no task can be made, they are answered
// 503). Running out of any of them is logged and never ends the process.
//
// Threads: the sockets are served by a few I/O threads, each connection on a
// strand of its own (its reads, writes and time-outs never run at once on two
// threads). Handlers run on handler tasks, never on an I/O thread, so a handler
// that blocks (connect, disconnect, password hashing) holds up only its own
// connection. The handler is called from several tasks at once. Close stops
// accepting, closes every open connection, waits for running handlers and
// joins every thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zul/zulErr/zulErr.h"
#include "zul/zulNet/zulHttp/zulHttp.h"

namespace zulHttp {

// Route table: a pattern ending in "/" claims every path under it, any other
// pattern its path exactly; the longest matching pattern wins. Filled before
// serving, read-only afterwards.
class ServeMux {
 public:
  void Handle(std::string pattern, HandlerFunc handler);
  const HandlerFunc* Match(std::string_view path) const;
  // Calls the matching handler; 404 "404 page not found" when none matches.
  void Serve(Context& c) const;

 private:
  std::vector<std::pair<std::string, HandlerFunc>> routes_;
};

// Largest request body accepted by default: a multipart body kept whole in
// memory plus room for its part headers. Larger bodies are answered 413.
inline constexpr std::size_t kMaxRequestBody = kMaxMultipartMemory + (1u << 20);
// Largest request head (request line and headers); larger ones are answered 431.
inline constexpr std::size_t kMaxRequestHead = 1u << 20;

// Header lines added to every answer that does not set the name itself.
using AnswerHeaders = std::vector<std::pair<std::string, std::string>>;

// Answers every request in `bytes` as one connection would (pipelined requests
// in order, stopping after a request that closes the connection or at the first
// malformed one) and returns the bytes written back.
std::string ServeBytes(std::string_view bytes, const HandlerFunc& handler,
                       std::string_view remoteAddr = "127.0.0.1:1",
                       const AnswerHeaders& answerHeaders = {});

struct ServerOptions {
  int tcpKeepAliveSeconds = 180;
  // Runs once the socket is bound, before the first connection is taken, with
  // the bound port (useful when the address asked for port 0).
  std::function<void(std::uint16_t port)> onBound;

  // Connections served at once; further ones wait in the listen queue.
  std::size_t maxConnections = 128;
  // Handler tasks running at once, and requests that may wait for one.
  std::size_t maxHandlers = 32;
  std::size_t maxQueuedRequests = 128;
  // A connection without a started request for this long is closed (also
  // before its first request).
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
  // A request must arrive whole (head and body) within this time of its first byte.
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(30);
  // An answer must be taken by the client within this time.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(30);
  std::size_t maxBody = kMaxRequestBody;
  std::size_t maxHead = kMaxRequestHead;
  // Threads that serve the sockets (not the handlers).
  int ioThreads = 1;
  // A handler task with nothing to do for this long ends.
  std::chrono::milliseconds handlerIdleTime = std::chrono::seconds(30);
  AnswerHeaders answerHeaders;
};

class Server {
 public:
  // Listens on "host:port" (an empty address is ":80", an empty host every
  // interface, port 0 a free port) and serves.
  static zulErr::Result<std::unique_ptr<Server>> Listen(std::string_view addr, HandlerFunc handler,
                                                        ServerOptions options = {});
  // Binds like Listen but serves only after Serve (several listeners that must
  // all bind before any serves).
  static zulErr::Result<std::unique_ptr<Server>> Bind(std::string_view addr, HandlerFunc handler,
                                                      ServerOptions options = {});
  // Starts serving a bound server; once.
  void Serve();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t Port() const;
  // "ip:port" actually bound.
  std::string Addr() const;
  // Idempotent.
  void Close();

  // Open connections, and handlers running or waiting (tests, diagnostics).
  std::size_t OpenConnections() const;
  std::size_t BusyHandlers() const;

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace zulHttp
