// The devserver's services over the program's one HTTP server (zulHttp):
// several listeners, each with a handler that maps a whole request to a whole
// answer. The server's limits hold here too: request bodies beyond the limit
// are refused (413) without reading them; idle, slow and non-reading clients
// are cut after the idle time; connections and handler tasks are capped.
//
// Handlers run on the server's handler tasks, up to Options::Threads at once,
// and may block (password hashing); they must be safe for concurrent calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zul/zulErr/zulErr.h"

namespace devHttp {

struct Request {
  std::string Method;  // "GET", "POST", ...
  std::string Target;  // path and query as sent, e.g. "/collect?v=1"
  std::string ContentType;
  std::string Body;
  std::string RemoteAddress;  // without the port
  bool RemoteIsLoopback = false;

  std::string Path() const;   // Target up to "?"
  std::string Query() const;  // after "?", empty when none
};

struct Response {
  int Status = 200;
  std::string ContentType = "text/plain; charset=utf-8";
  std::string Body;
};

Response Text(int status, std::string body);
Response Json(std::string body);

using Handler = std::function<Response(const Request&)>;

struct Listener {
  std::string Host;
  uint16_t Port = 0;  // 0: any free port (see Server::Port)
  Handler Handle;
};

struct Options {
  size_t BodyLimit;
  std::chrono::seconds IdleTimeout;
  int Threads;
};

// Options from the build settings, with one handler task per core and at least
// four, so a few slow handlers do not stall the others.
Options DefaultOptions();

class Server {
 public:
  // Binds every listener (all or none) and starts serving. `onBound`, when
  // given, runs after binding and before the first request is taken, so that a
  // handler's configuration can depend on the bound ports.
  static zulErr::Result<std::unique_ptr<Server>> Start(
      std::vector<Listener> listeners, Options options = DefaultOptions(),
      const std::function<void(const Server&)>& onBound = nullptr);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port of listener i, in the order given to Start.
  uint16_t Port(size_t i) const;

  // Blocks until Stop is called from another thread or a signal handler task.
  void Wait();
  // Closes the listeners and connections and joins the threads. Safe to call twice.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace devHttp
