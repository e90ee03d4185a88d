// Test helper: a small HTTP server on a free loopback port that hands every
// request to a function, so that tests can play a service that answers late,
// never, with any status code or with any bytes. Linked only into tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "zul/zulCrypto/zulCrypto.h"
#include "zul/zulErr/zulErr.h"
#include "zul/zulRpc/zulRpc.h"

namespace zulRpc::test {

struct Received {
  std::string Method;
  std::string Target;
  std::string ContentType;
  std::string Body;
  size_t HeaderCount = 0;
};

struct Answer {
  int Status = 200;
  std::string Body;
  bool Hang = false;  // never answer: hold the connection until the server stops
};

class Server {
 public:
  using Handler = std::function<Answer(const Received&)>;
  explicit Server(Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const;
  std::string Url(std::string_view path = "/") const;
  int Requests() const { return requests_->load(); }

  struct State;

 private:
  std::shared_ptr<std::atomic<int>> requests_;
  std::unique_ptr<State> state_;
};

// A handler that plays a service of the sealed call protocol: opens the body
// under `key`, calls `f` with the call, seals its result JSON (status 2) or its
// error message (status 1).
using ServiceFunction = std::function<zulErr::Result<std::string>(const Call&)>;
Server::Handler SealedService(const zulCrypto::Key& key, ServiceFunction f);

}  // namespace zulRpc::test
