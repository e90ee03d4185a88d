// The HTTP/1.1 listener of the control server, and the same request path driven
// from a byte buffer (no sockets) for fuzzing and tests.
//
// Threads: one accepting task per server and one task per connection, so a
// handler that blocks (connect, disconnect) holds up only its own connection.
// The handler is called from several connection tasks at once. Close stops
// accepting, shuts every open connection down and waits for their tasks.
#pragma once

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

// Largest request body accepted: a multipart body kept whole in memory plus room
// for its part headers. Larger bodies are answered 413.
inline constexpr std::size_t kMaxRequestBody = kMaxMultipartMemory + (1u << 20);
// Largest request head (request line and headers); larger ones are answered 431.
inline constexpr std::size_t kMaxRequestHead = 1u << 20;

// Answers every request in `bytes` as one connection would (pipelined requests
// in order, stopping after a request that closes the connection or at the first
// malformed one) and returns the bytes written back.
std::string ServeBytes(std::string_view bytes, const HandlerFunc& handler,
                       std::string_view remoteAddr = "127.0.0.1:1");

struct ServerOptions {
  int tcpKeepAliveSeconds = 180;
  // Runs once the socket is bound, before the first connection is taken, with
  // the bound port (useful when the address asked for port 0).
  std::function<void(std::uint16_t port)> onBound;
};

class Server {
 public:
  // Listens on "host:port" (an empty address is ":80", an empty host every
  // interface, port 0 a free port) and serves on a task of its own.
  static zulErr::Result<std::unique_ptr<Server>> Listen(std::string_view addr, HandlerFunc handler,
                                                        ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t Port() const;
  // "ip:port" actually bound.
  std::string Addr() const;
  // Idempotent.
  void Close();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace zulHttp
