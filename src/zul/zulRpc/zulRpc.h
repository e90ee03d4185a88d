// The sealed call protocol that the account service and the name lookup service
// speak ("httpjsonApi"): one HTTP POST per call, request and answer sealed in a
// V2 envelope under a key that both ends share.
//
//   request plaintext:  len(name) | name | parameter JSON
//   answer plaintext:   1 | error message     or     2 | result JSON
//
// Both ends live here so that the client and the development services share one
// implementation of the framing. Nothing here keeps state between calls; any
// number of calls may run at once. Beast stays inside the .cpp files.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "zul/zulCrypto/zulCrypto.h"
#include "zul/zulErr/zulErr.h"
#include "zul/zulRpc/zulRpcJson.h"

namespace zulRpc {

inline constexpr uint8_t kStatusError = 1;
inline constexpr uint8_t kStatusSuccess = 2;
inline constexpr std::string_view kContentType = "image/jpeg";

// --- client side of the framing ---

// The sealed request body; "len(apiName)>255" for a longer name.
zulErr::Result<zulCrypto::Bytes> EncodeRequest(const zulCrypto::Key& key, std::string_view apiName,
                                               std::string_view paramsJson);
// Opens an answer body: the result JSON, the service's own message as the error
// (status 1), or the envelope / protocol error.
zulErr::Result<std::string> DecodeResponse(const zulCrypto::Key& key,
                                           std::span<const uint8_t> body);

// --- service side of the framing ---

struct Call {
  std::string Name;
  std::string Params;  // JSON text
};
zulErr::Result<Call> DecodeRequest(const zulCrypto::Key& key, std::span<const uint8_t> body);
zulCrypto::Bytes EncodeSuccess(const zulCrypto::Key& key, std::string_view resultJson);
zulCrypto::Bytes EncodeError(const zulCrypto::Key& key, std::string_view message);

// --- HTTP ---

// POSTs `body` to an "http://host:port/path" URL and returns the whole answer
// body whatever the status code. Every call ends within `timeLimit`; an expired
// call fails with a text ending in "i/o timeout". Transport errors keep the usual
// wording ("connection refused", "network is unreachable", ...).
zulErr::Result<std::string> HttpPost(const std::string& url, std::string_view contentType,
                                     std::span<const uint8_t> body,
                                     std::chrono::milliseconds timeLimit);

// The build setting: time limit of one call when the client names none.
std::chrono::milliseconds DefaultTimeLimit();

// One service endpoint. Holds no connection: make one per call and drop it.
struct Client {
  std::string RemoteUrl;
  std::shared_ptr<const zulCrypto::Key> Psk;
  std::chrono::milliseconds TimeLimit = DefaultTimeLimit();

  static Client Make(std::string remoteUrl, std::string_view pskText);
};

// One call with JSON texts in and out.
zulErr::Result<std::string> CallJson(const Client& c, std::string_view apiName,
                                     std::string_view paramsJson);

// What a call does with the answer body once it has been read: open it and fill
// `result` from its JSON. On any error `result` is left empty. The literal null
// as the result JSON leaves it empty too.
template <class Res>
zulErr::Status ReadResponse(const zulCrypto::Key& key, std::span<const uint8_t> body, Res& result) {
  result = Res{};
  auto answer = DecodeResponse(key, body);
  if (!answer) return std::unexpected(answer.error());
  if (auto s = Unmarshal(*answer, result); !s) {
    result = Res{};
    return s;
  }
  return {};
}

// One call with records: on success `result` is filled from the answer; on any
// error it is left empty.
template <class Req, class Res>
zulErr::Status sendRequest(const Client& c, std::string_view apiName, const Req& params,
                           Res& result) {
  result = Res{};
  auto json = Marshal(params);
  if (!json) return std::unexpected(json.error());
  auto answer = CallJson(c, apiName, *json);
  if (!answer) return std::unexpected(answer.error());
  if (auto s = Unmarshal(*answer, result); !s) {
    result = Res{};
    return s;
  }
  return {};
}

}  // namespace zulRpc
