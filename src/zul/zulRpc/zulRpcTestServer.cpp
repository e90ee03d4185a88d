/*
 * Wraps a service function as a zulHttpTesting handler that opens sealed request bodies with the
 * key and seals each reply.
 */
#include "zul/zulRpc/zulRpcTestServer.h"

#include <span>

namespace zulRpc::test {

zulHttpTesting::Server::Handler SealedService(const zulCrypto::Key& key, ServiceFunction f) {
  return [key, f = std::move(f)](const zulHttpTesting::Received& r) {
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(r.Body.data()), r.Body.size());
    auto call = DecodeRequest(key, bytes);
    // Only a body that does not open gets the 400; a function error still gets a 200 with a sealed
    // message.
    if (!call) return zulHttpTesting::Answer{400, "bad request"};
    auto result = f(*call);
    auto sealed = result ? EncodeSuccess(key, *result) : EncodeError(key, result.error().Message());
    // The service answers with the content type of its requests.
    return zulHttpTesting::Answer{
        200, std::string(sealed.begin(), sealed.end()), {{"Content-Type", "image/jpeg"}}};
  };
}

}  // namespace zulRpc::test
