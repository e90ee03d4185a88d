// Helpers of the tests only (the product never links this): a scripted HTTP
// server on a free loopback port that plays any far side (an answer of any
// status, headers and body, bytes as they are, an answer that stalls or never
// comes), and a client that sends one request or raw bytes to a local port.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zul/zulNet/zulHttp/zulHttp.h"
#include "zul/zulNet/zulHttp/zulHttpClient.h"

namespace zulHttpTesting {

// A request as the server read it.
struct Received {
  std::string Method;
  std::string Target;
  std::string Version;  // "HTTP/1.1"
  zulHttp::Header Headers;
  std::string Body;

  // The first value of a header ("" when absent); names compare without case.
  std::string Header(std::string_view name) const { return zulHttp::HeaderGet(Headers, name); }
};

// What the server does with a request: a formed answer, or a script step
// (bytes as they are, then the connection closes or stalls).
struct Answer {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  Answer(int status = 200, std::string body = {}, Fields headers = {})
      : Status(status), Body(std::move(body)), Headers(std::move(headers)) {}

  int Status;
  std::string Body;
  Fields Headers;      // Content-Length is set from Body
  bool Close = false;  // close after the answer even when the client keeps the connection

  // Script steps in place of the formed answer.
  std::optional<std::string> Raw;  // these bytes instead
  bool Stall = false;              // then nothing more until the client leaves or the server stops
};

// Sends `bytes` as they are, then nothing more until the client leaves or the server stops.
inline Answer RawThenStall(std::string bytes) {
  Answer a;
  a.Raw = std::move(bytes);
  a.Stall = true;
  return a;
}
// Never answers: holds the connection until the client leaves or the server stops.
inline Answer Never() {
  return RawThenStall({});
}
// Sends `bytes` as they are and closes the connection.
inline Answer RawThenClose(std::string bytes) {
  Answer a;
  a.Raw = std::move(bytes);
  return a;
}

// Serves every connection on a thread of its own and hands each request to the
// handler, which may block. The destructor ends every connection (stalled ones
// too, and clients that still hang on) and joins every thread before it returns;
// a handler that never returns keeps it waiting.
class Server {
 public:
  using Handler = std::function<Answer(const Received&)>;
  explicit Server(Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const { return port_; }
  std::string Host() const;                            // "127.0.0.1:<port>"
  std::string Url(std::string_view path = "/") const;  // "http://127.0.0.1:<port><path>"

  // The requests read so far (counted before the handler runs), and a copy of them.
  int Requests() const;
  std::vector<Received> Seen() const;
  // Connections whose thread still runs (a stall ends when its client leaves).
  int OpenConnections() const;
  // The request of index `n` once it has come, or nothing after `limit`.
  std::optional<Received> WaitForRequest(
      size_t n = 0, std::chrono::milliseconds limit = std::chrono::seconds(10));

  struct State;

 private:
  std::unique_ptr<State> state_;
  uint16_t port_ = 0;
};

// One request on a connection of its own to 127.0.0.1:<port> (its Host header,
// the given "Name: value" lines, a Content-Length when there is a body or the
// method sends one, Connection: close). The answer, or code 0 when none came.
zulHttp::ClientResponse Fetch(uint16_t port, std::string_view method, std::string_view target,
                              std::string_view body = {},
                              const std::vector<std::string>& headers = {});

// `bytes` sent as they are on a connection of its own; the one answer read
// back, or code 0 when none came.
zulHttp::ClientResponse RawExchange(uint16_t port, std::string_view bytes);

// A client connection that sends bytes as they are and reads what comes back
// undecoded, for tests of what a server does with slow, idle or odd clients.
class RawConnection {
 public:
  // Connects to 127.0.0.1:<port>; throws when nothing accepts.
  explicit RawConnection(uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Whether the bytes went out (false once the server has cut the connection).
  bool Send(std::string_view bytes);
  // What arrives until the server closes, `until` has come, or `limit` passes.
  std::string Read(std::chrono::milliseconds limit, std::string_view until = {});
  // Whether a read has seen the server close the connection.
  bool Closed() const { return closed_; }
  // Whether that close was a reset rather than an orderly end.
  bool Reset() const { return reset_; }
  // Reads (and drops) what comes until the server closes, for at most `limit`.
  bool ClosedWithin(std::chrono::milliseconds limit);
  // Leaves: closes this end.
  void Close();

  struct Socket;

 private:
  std::unique_ptr<Socket> socket_;
  bool closed_ = false;
  bool reset_ = false;
};

}  // namespace zulHttpTesting
