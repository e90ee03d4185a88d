/*
 * Frames and seals the call protocol for both client and service. A request is a one-byte name
 * length, the name and the parameter JSON; an answer is a status byte followed by a message or
 * result JSON. Either is compressed and encrypted as a V2 envelope. On the client, CallJson
 * encodes a request, posts it with HttpPost and decodes the answer; on the service, DecodeRequest
 * and EncodeSuccess or EncodeError make the other half.
 */
#include "zul/zulRpc/zulRpc.h"

#include <string>

#include "zulSettings/Settings.h"

namespace zulRpc {

namespace {

zulCrypto::Bytes seal(const zulCrypto::Key& key, uint8_t status, std::string_view payload) {
  zulCrypto::Bytes plain;
  plain.reserve(payload.size() + 1);
  // The status byte always comes first, so DecodeResponse reads it at index 0.
  plain.push_back(status);
  plain.insert(plain.end(), payload.begin(), payload.end());
  return zulCrypto::CompressAndEncryptBytesEncodeV2(key, plain);
}

}  // namespace

zulErr::Result<zulCrypto::Bytes> EncodeRequest(const zulCrypto::Key& key, std::string_view apiName,
                                               std::string_view paramsJson) {
  // The name length travels in a single byte, so 255 is the longest name that fits.
  if (apiName.size() > 255) return zulErr::Fail("len(apiName)>255");
  zulCrypto::Bytes plain;
  plain.reserve(1 + apiName.size() + paramsJson.size());
  plain.push_back(static_cast<uint8_t>(apiName.size()));
  plain.insert(plain.end(), apiName.begin(), apiName.end());
  plain.insert(plain.end(), paramsJson.begin(), paramsJson.end());
  return zulCrypto::CompressAndEncryptBytesEncodeV2(key, plain);
}

zulErr::Result<std::string> DecodeResponse(const zulCrypto::Key& key,
                                           std::span<const uint8_t> body) {
  auto plain = zulCrypto::CompressAndEncryptBytesDecodeV2(key, body);
  if (!plain) return std::unexpected(plain.error());
  // An empty plaintext has no status byte to read.
  if (plain->empty()) return zulErr::Fail("len(outByte)==0");
  // Everything after the status byte: for {2, '{', '}'} rest is "{}".
  std::string rest(plain->begin() + 1, plain->end());
  switch ((*plain)[0]) {
    // The service's message becomes the error text as it stands.
    case kStatusError:
      return zulErr::Fail(std::move(rest));
    case kStatusSuccess:
      return rest;
    default:
      // Any status byte other than 1 or 2, such as 0 or 3, is reported with its number.
      return zulErr::Fail("httpjsonApi protocol error 1 " + std::to_string((*plain)[0]));
  }
}

zulErr::Result<Call> DecodeRequest(const zulCrypto::Key& key, std::span<const uint8_t> body) {
  auto plain = zulCrypto::CompressAndEncryptBytesDecodeV2(key, body);
  if (!plain) return std::unexpected(plain.error());
  if (plain->empty()) return zulErr::Fail("[zulRpc.DecodeRequest] empty request");
  size_t n = (*plain)[0];
  // Example: {3, 'a', 'b', 'c', '{', '}'} gives Name "abc" and Params "{}"; {5, 'a'} is cut short.
  // A zero length gives an empty name.
  if (plain->size() < 1 + n) return zulErr::Fail("[zulRpc.DecodeRequest] api name cut short");
  auto nameEnd = plain->begin() + 1 + static_cast<std::ptrdiff_t>(n);
  return Call{std::string(plain->begin() + 1, nameEnd), std::string(nameEnd, plain->end())};
}

zulCrypto::Bytes EncodeSuccess(const zulCrypto::Key& key, std::string_view resultJson) {
  return seal(key, kStatusSuccess, resultJson);
}

zulCrypto::Bytes EncodeError(const zulCrypto::Key& key, std::string_view message) {
  return seal(key, kStatusError, message);
}

std::chrono::milliseconds DefaultTimeLimit() {
  return std::chrono::milliseconds(zulSettings::rpcTimeLimitMs);
}

Client Client::Make(std::string remoteUrl, std::string_view pskText) {
  // The key is derived once and shared, so copies of the Client share one Key.
  return Client{std::move(remoteUrl),
                std::make_shared<const zulCrypto::Key>(zulCrypto::Get32PskFromString(pskText))};
}

zulErr::Result<std::string> CallJson(const Client& c, std::string_view apiName,
                                     std::string_view paramsJson) {
  // A Client built without Make may hold no key; it fails before anything is sent.
  if (!c.Psk) return zulErr::Fail("[zulRpc.CallJson] client without key");
  auto body = EncodeRequest(*c.Psk, apiName, paramsJson);
  if (!body) return std::unexpected(body.error());
  // HttpPost returns the body whatever the HTTP status, so a service error still arrives as a
  // sealed status 1 answer.
  auto answer = HttpPost(c.RemoteUrl, kContentType, *body, c.TimeLimit);
  if (!answer) return std::unexpected(answer.error());
  // The answer text is viewed as raw bytes, without a copy, for decryption.
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(answer->data()), answer->size());
  return DecodeResponse(*c.Psk, bytes);
}

}  // namespace zulRpc
