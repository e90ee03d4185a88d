// The service side of the sealed JSON call protocol the client speaks to the
// account and lookup services: it opens a request body (V2 envelope around one
// length byte, the function name and the parameter JSON), runs the named
// function and seals its answer (status byte 2 and the result JSON, or status
// byte 1 and the error message).
//
// A body that does not open under the service key gets a plain HTTP 400, since
// such a caller cannot read a sealed answer anyway. Functions run on the HTTP
// server's threads, several at once.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "devserver/devHttp/devHttp.h"
#include "zul/zulCrypto/zulCrypto.h"
#include "zul/zulErr/zulErr.h"

namespace devRpc {

inline constexpr uint8_t kStatusError = 1;
inline constexpr uint8_t kStatusSuccess = 2;

struct Call {
  std::string Name;
  std::string Params;  // JSON text
};

zulErr::Result<Call> OpenRequest(const zulCrypto::Key& key, std::span<const uint8_t> body);
zulCrypto::Bytes SealSuccess(const zulCrypto::Key& key, std::string_view resultJson);
zulCrypto::Bytes SealError(const zulCrypto::Key& key, std::string_view message);

// A function of the service: parameter JSON in, result JSON or an error whose
// message goes back to the caller as the service's text.
using Function = std::function<zulErr::Result<std::string>(std::string_view paramsJson)>;

class Service {
 public:
  explicit Service(const zulCrypto::Key& key) : key_(key) {}

  // Register all functions before serving; the table is read-only afterwards.
  void Add(std::string name, Function f) { functions_[std::move(name)] = std::move(f); }

  devHttp::Response Handle(const devHttp::Request& request) const;

 private:
  zulCrypto::Key key_;
  std::map<std::string, Function, std::less<>> functions_;
};

}  // namespace devRpc
