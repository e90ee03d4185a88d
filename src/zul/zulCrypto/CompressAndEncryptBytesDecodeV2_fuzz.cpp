// Opening V2 envelopes: arbitrary envelopes, and arbitrary compression blocks
// (flag byte and body) sealed correctly so that the zlib reader sees them too.
// Neither may crash; every plaintext survives a seal and an open.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zul/zulCrypto/zulCrypto.h"
#include "zulSettings/Settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const zulCrypto::Key key = zulCrypto::Get32PskFromString("fuzz key");
  std::span<const uint8_t> in(data, size);
  const std::vector<uint8_t> bytes(in.begin(), in.end());

  (void)zulCrypto::CompressAndEncryptBytesDecodeV2(key, in);

  // The input as a compression block behind a valid IV and check value.
  std::vector<uint8_t> env(16, 0x5c);
  env.insert(env.end(), bytes.begin(), bytes.end());
  env.insert(env.end(), zulSettings::magicCode4.begin(), zulSettings::magicCode4.end());
  auto body = std::span(env).subspan(16);
  zulCrypto::Aes256Ctr(key, std::span<const uint8_t, 16>(env.data(), 16), body, body);
  auto r = zulCrypto::CompressAndEncryptBytesDecodeV2(key, env);
  if (size >= 1 && bytes[0] == 0 &&
      (!r || *r != std::vector<uint8_t>(bytes.begin() + 1, bytes.end())))
    std::abort();
  if (size == 0 && r) std::abort();

  auto back = zulCrypto::CompressAndEncryptBytesDecodeV2(
      key, zulCrypto::CompressAndEncryptBytesEncodeV2(key, in));
  if (!back || *back != bytes) std::abort();
  return 0;
}
