// The service side of the sealed JSON call protocol the client speaks to the
// account and lookup services. The framing (V2 envelope around one length byte,
// the function name and the parameter JSON; answers as status byte 2 and the
// result JSON, or status byte 1 and the error message) and the JSON records are
// the client's own code in zulRpc, so both ends cannot drift apart; this package
// adds the function table and the HTTP answer.
//
// A body that does not open under the service key gets a plain HTTP 400, since
// such a caller cannot read a sealed answer anyway. Functions run on the HTTP
// server's threads, several at once.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "devserver/devHttp/devHttp.h"
#include "zul/zulCrypto/zulCrypto.h"
#include "zul/zulErr/zulErr.h"
#include "zul/zulRpc/zulRpc.h"

namespace devRpc {

// A function of the service: parameter JSON in, result JSON or an error whose
// message goes back to the caller as the service's text.
using Function = std::function<zulErr::Result<std::string>(std::string_view paramsJson)>;

class Service {
 public:
  explicit Service(const zulCrypto::Key& key) : key_(key) {}

  // Register all functions before serving; the table is read-only afterwards.
  void Add(std::string name, Function f) { functions_[std::move(name)] = std::move(f); }

  // A function over the records of the client's generated code: the parameter
  // record is read the way the client's records are read (absent members stay
  // empty, a member of the wrong kind is an error) and the result record is
  // written the way the client expects it.
  template <class Req, class Res>
  void AddRecords(std::string name, std::function<zulErr::Result<Res>(const Req&)> f) {
    Add(std::move(name),
        [f = std::move(f)](std::string_view params) -> zulErr::Result<std::string> {
          Req req{};
          if (auto s = zulRpc::Unmarshal(params, req); !s) return std::unexpected(s.error());
          auto res = f(req);
          if (!res) return std::unexpected(res.error());
          return zulRpc::Marshal(*res);
        });
  }

  devHttp::Response Handle(const devHttp::Request& request) const;

 private:
  zulCrypto::Key key_;
  std::map<std::string, Function, std::less<>> functions_;
};

}  // namespace devRpc
