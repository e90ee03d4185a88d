/*
 * Answers one HTTP call of the sealed protocol. The body is opened with the service key, the named
 * function runs, and its result or error is sealed back as a 200 answer. Only bodies that do not
 * open, or methods other than POST, get plain HTTP errors.
 */
#include "devserver/devRpc/devRpc.h"

#include "zul/zulLog/zulLog.h"

namespace devRpc {

namespace {

devHttp::Response sealed(const zulCrypto::Bytes& body) {
  // The client sends and expects opaque bytes under this content type.
  return devHttp::Response{200, std::string(zulRpc::kContentType),
                           std::string(body.begin(), body.end())};
}

}  // namespace

devHttp::Response Service::Handle(const devHttp::Request& request) const {
  if (request.Method != "POST") return devHttp::Text(405, "method not allowed");
  auto call = zulRpc::DecodeRequest(
      key_, std::span(reinterpret_cast<const uint8_t*>(request.Body.data()), request.Body.size()));
  if (!call) return devHttp::Text(400, "bad request");
  auto it = functions_.find(call->Name);
  if (it == functions_.end()) {
    return sealed(zulRpc::EncodeError(key_, "unknown function: " + call->Name));
  }
  // Starts as a failure, so a function that throws still answers, with this generic text rather
  // than the exception's.
  zulErr::Result<std::string> result = zulErr::Fail("internal error");
  try {
    result = it->second(call->Params);
  } catch (...) {
    zulLog::Log("devserver", "[devRpc] function failed", call->Name,
                zulErr::CurrentExceptionToError());
  }
  if (!result) return sealed(zulRpc::EncodeError(key_, result.error().Message()));
  return sealed(zulRpc::EncodeSuccess(key_, *result));
}

}  // namespace devRpc
