// The answer path of a remote call after the HTTP read, over arbitrary bytes:
// the first byte picks the result record and whether the rest is the answer
// body as received or a plaintext sealed here first (so that the status byte
// and the JSON reader see the bytes too). Never crashes; a failed call leaves
// an empty result; a result that was read writes and reads back stably.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "Velmar/tevVpnAccount/tevVpnAccountClient/tevVpnAccountClient.h"
#include "zulSettings/Settings.h"

namespace {

using namespace tevVpnAccountClient;

template <class Res>
void check(const zulCrypto::Key& key, std::span<const uint8_t> body, bool (*isEmpty)(const Res&)) {
  Res r;
  if (!zulRpc::ReadResponse(key, body, r)) {
    if (!isEmpty(r)) std::abort();
    return;
  }
  auto m1 = zulRpc::Marshal(r);
  if (!m1) return;  // a time outside the writable years
  Res r2, r3;
  if (!zulRpc::Unmarshal(*m1, r2)) std::abort();
  auto m2 = zulRpc::Marshal(r2);
  if (!m2 || !zulRpc::Unmarshal(*m2, r3)) std::abort();
  auto m3 = zulRpc::Marshal(r3);
  if (!m3 || *m2 != *m3) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const zulCrypto::Key key = zulCrypto::Get32PskFromString(zulSettings::accountServicePsk);
  if (size == 0) {
    Info_Res r;
    if (zulRpc::ReadResponse(key, {}, r) || r.Info) std::abort();
    return 0;
  }
  const uint8_t mode = data[0];
  std::span<const uint8_t> rest(data + 1, size - 1);
  zulCrypto::Bytes sealed;
  if (mode & 1) {
    sealed = zulCrypto::CompressAndEncryptBytesEncodeV2(key, rest);
    rest = sealed;
  }
  switch ((mode >> 1) % 3) {
    case 0:
      check<Info_Res>(key, rest, [](const Info_Res& r) { return !r.Info.has_value(); });
      break;
    case 1:
      check<FeedbackGetTicketListByUserId_Res>(
          key, rest,
          [](const FeedbackGetTicketListByUserId_Res& r) { return !r.Fbts.has_value(); });
      break;
    default:
      check<ClientRequestOrder_Res>(
          key, rest, [](const ClientRequestOrder_Res& r) { return r.TransactionId.empty(); });
      break;
  }
  return 0;
}
