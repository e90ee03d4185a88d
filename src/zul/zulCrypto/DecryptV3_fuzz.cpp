// Opening V3 envelopes of arbitrary bytes: never crashes, the allocating and the
// in-place forms agree, and every plaintext survives a seal and an open.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zul/zulCrypto/zulCrypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const zulCrypto::Key key = zulCrypto::Get32PskFromString("fuzz key");
  std::span<const uint8_t> in(data, size);

  auto opened = zulCrypto::DecryptV3(key, in);
  std::vector<uint8_t> copy(in.begin(), in.end());
  auto inPlace = zulCrypto::DecryptV3InPlace(key, copy);
  if (opened.has_value() != inPlace.has_value()) std::abort();
  if (opened &&
      (opened->size() != inPlace->size() ||
       (!opened->empty() && std::memcmp(opened->data(), inPlace->data(), opened->size()) != 0)))
    std::abort();
  if (!opened && opened.error().Message() != inPlace.error().Message()) std::abort();

  auto sealed = zulCrypto::EncryptV3(key, in);
  if (sealed.size() != size + zulCrypto::kV3Overhead) std::abort();
  auto back = zulCrypto::DecryptV3(key, sealed);
  if (!back || std::vector<uint8_t>(in.begin(), in.end()) != *back) std::abort();
  return 0;
}
