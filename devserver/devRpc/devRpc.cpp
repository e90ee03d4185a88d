#include "devserver/devRpc/devRpc.h"

#include "zul/zulLog/zulLog.h"

namespace devRpc {

namespace {

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

zulCrypto::Bytes seal(const zulCrypto::Key& key, uint8_t status, std::string_view payload) {
  zulCrypto::Bytes plain;
  plain.reserve(payload.size() + 1);
  plain.push_back(status);
  plain.insert(plain.end(), payload.begin(), payload.end());
  return zulCrypto::CompressAndEncryptBytesEncodeV2(key, plain);
}

devHttp::Response sealed(zulCrypto::Bytes body) {
  // The client sends and expects opaque bytes under this content type.
  return devHttp::Response{200, "image/jpeg", std::string(body.begin(), body.end())};
}

}  // namespace

zulErr::Result<Call> OpenRequest(const zulCrypto::Key& key, std::span<const uint8_t> body) {
  auto plain = zulCrypto::CompressAndEncryptBytesDecodeV2(key, body);
  if (!plain) return std::unexpected(plain.error());
  if (plain->empty()) return zulErr::Fail("[devRpc] empty request");
  size_t n = (*plain)[0];
  if (plain->size() < 1 + n) return zulErr::Fail("[devRpc] function name cut short");
  Call call;
  call.Name.assign(plain->begin() + 1, plain->begin() + 1 + static_cast<ptrdiff_t>(n));
  call.Params.assign(plain->begin() + 1 + static_cast<ptrdiff_t>(n), plain->end());
  return call;
}

zulCrypto::Bytes SealSuccess(const zulCrypto::Key& key, std::string_view resultJson) {
  return seal(key, kStatusSuccess, resultJson);
}

zulCrypto::Bytes SealError(const zulCrypto::Key& key, std::string_view message) {
  return seal(key, kStatusError, message);
}

devHttp::Response Service::Handle(const devHttp::Request& request) const {
  if (request.Method != "POST") return devHttp::Text(405, "method not allowed");
  auto call = OpenRequest(key_, bytesOf(request.Body));
  if (!call) return devHttp::Text(400, "bad request");
  auto it = functions_.find(call->Name);
  if (it == functions_.end()) {
    return sealed(SealError(key_, "unknown function: " + call->Name));
  }
  zulErr::Result<std::string> result = zulErr::Fail("internal error");
  try {
    result = it->second(call->Params);
  } catch (...) {
    zulLog::Log("devserver", "[devRpc] function failed", call->Name,
                zulErr::CurrentExceptionToError());
  }
  if (!result) return sealed(SealError(key_, result.error().Message()));
  return sealed(SealSuccess(key_, *result));
}

}  // namespace devRpc
