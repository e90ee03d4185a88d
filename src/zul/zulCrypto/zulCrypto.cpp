/*
 * Seals and opens envelopes laid out as a 16-byte IV, a payload and the 4-byte magicCode4 check
 * value, with everything after the IV run through Aes256Ctr. Sealing first places the payload and
 * check value, then takes an IV from NewIv and encrypts the rest in place. Opening decrypts either
 * into a new buffer or over the caller's bytes, and rejects any result whose last 4 bytes differ
 * from magicCode4. The V2 form puts a flag byte before the body and uses zlib only when that makes
 * the body shorter. The IV source is process-wide state that SetIvSourceForTest can replace.
 */
#include "zul/zulCrypto/zulCrypto.h"

#include <atomic>
#include <cstring>

#include "zul/zulBinary/zulBinary.h"
#include "zul/zulCompress/zulCompress.h"
#include "zul/zulRand/zulRand.h"
#include "zulSettings/Settings.h"

namespace zulCrypto {
namespace {

static_assert(zulSettings::magicCode4.size() == kMagicSize, "magicCode4 must be 4 bytes");

// While non-null, NewIv calls this instead of the random pool; relaxed ordering makes the pointer
// swap atomic but orders no other memory.
std::atomic<void (*)(std::span<uint8_t>)> ivSourceForTest{nullptr};

void NewIv(std::span<uint8_t> iv) {
  if (auto fill = ivSourceForTest.load(std::memory_order_relaxed)) {
    fill(iv);
    return;
  }
  zulRand::MustFillFromPool(iv);
}

// Builds IV | payload | magicCode4 in `out` and encrypts everything after the IV.
// `payload` may already sit at out[16..].
void SealInto(const Key& key, std::span<const uint8_t> payload, std::span<uint8_t> out) {
  const size_t n = payload.size();
  // The copy is skipped when the payload already sits at out[16..], which is how EncryptV3 and the
  // V2 encoder call this; memmove also covers a payload that partly overlaps out.
  if (n && payload.data() != out.data() + kIvSize)
    std::memmove(out.data() + kIvSize, payload.data(), n);
  std::memcpy(out.data() + kIvSize + n, zulSettings::magicCode4.data(), kMagicSize);
  NewIv(out.first(kIvSize));
  // For example, a 10-byte payload fills 30 bytes: 16 of IV, then 14 encrypted bytes of payload
  // and check value.
  auto body = out.subspan(kIvSize, n + kMagicSize);
  Aes256Ctr(key, out.first<kIvSize>(), body, body);
}

// Precondition: at least 4 bytes, or this reads before the span; every caller checks the envelope
// length first.
bool MagicMatches(std::span<const uint8_t> plainWithMagic) {
  return std::memcmp(plainWithMagic.data() + plainWithMagic.size() - kMagicSize,
                     zulSettings::magicCode4.data(), kMagicSize) == 0;
}

// Decrypts everything after the IV into a new buffer of len - 16 bytes, whose
// last 4 bytes are the check value.
Bytes OpenToBuffer(const Key& key, std::span<const uint8_t> envelope) {
  // Callers have already rejected envelopes shorter than kV3Overhead, so this size never wraps.
  Bytes out(envelope.size() - kIvSize);
  Aes256Ctr(key, envelope.first<kIvSize>(), envelope.subspan(kIvSize), out);
  return out;
}

}  // namespace

Key Get32PskFromString(std::string_view text) {
  // The key is the first key.size() bytes of the SHA-512 digest, so equal strings always give
  // equal keys.
  auto digest = Sha512(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  Key key;
  std::memcpy(key.data(), digest.data(), key.size());
  return key;
}

Bytes EncryptV3(const Key& key, std::span<const uint8_t> plaintext) {
  // Built by appending, so that the buffer is written once and not zeroed first.
  Bytes out;
  out.reserve(plaintext.size() + kV3Overhead);
  out.resize(kIvSize);
  out.insert(out.end(), plaintext.begin(), plaintext.end());
  out.insert(out.end(), zulSettings::magicCode4.begin(), zulSettings::magicCode4.end());
  SealInto(key, std::span<const uint8_t>(out.data() + kIvSize, plaintext.size()), out);
  return out;
}

size_t EncryptV3Into(const Key& key, std::span<const uint8_t> plaintext, std::span<uint8_t> out) {
  const size_t total = plaintext.size() + kV3Overhead;
  // Only out.first(total) is written; bytes past it are left as they were.
  if (out.size() < total) zulErr::Panic("[zulCrypto.EncryptV3Into] output buffer too small");
  SealInto(key, plaintext, out.first(total));
  return total;
}

zulErr::Result<Bytes> DecryptV3(const Key& key, std::span<const uint8_t> envelope) {
  if (envelope.size() < kV3Overhead)
    return zulErr::Fail("[zulCrypto.DecryptV3] input data too small");
  Bytes out = OpenToBuffer(key, envelope);
  if (!MagicMatches(out)) return zulErr::Fail("[zulCrypto.DecryptV3] magicCode not match");
  out.resize(out.size() - kMagicSize);
  return out;
}

zulErr::Result<std::span<uint8_t>> DecryptV3InPlace(const Key& key, std::span<uint8_t> envelope) {
  if (envelope.size() < kV3Overhead)
    return zulErr::Fail("[zulCrypto.DecryptV3] input data too small");
  auto body = envelope.subspan(kIvSize);
  Aes256Ctr(key, envelope.first<kIvSize>(), body, body);
  if (!MagicMatches(body)) return zulErr::Fail("[zulCrypto.DecryptV3] magicCode not match");
  // The span points into the caller's envelope, which now holds plaintext, so it is valid only
  // while that buffer lives.
  return body.first(body.size() - kMagicSize);
}

Bytes CompressAndEncryptBytesEncodeV2(const Key& key, std::span<const uint8_t> plaintext) {
  // compressV2: flag 1 and the zlib stream only when the stream is strictly
  // shorter than the plaintext, else flag 0 and the plaintext.
  Bytes z = zulCompress::ZlibMustCompress(plaintext);
  // A zlib stream of equal length is not used, so a stored block is at most one byte longer than
  // its plaintext.
  const bool packed = z.size() < plaintext.size();
  std::span<const uint8_t> body = packed ? std::span<const uint8_t>(z) : plaintext;
  Bytes out(kIvSize + 1 + body.size() + kMagicSize);
  out[kIvSize] = packed ? 1 : 0;
  if (!body.empty()) std::memcpy(out.data() + kIvSize + 1, body.data(), body.size());
  SealInto(key, std::span<const uint8_t>(out.data() + kIvSize, body.size() + 1), out);
  return out;
}

zulErr::Result<Bytes> CompressAndEncryptBytesDecodeV2(const Key& key,
                                                      std::span<const uint8_t> envelope) {
  // At least 21 bytes (IV, flag and check value), so block[0] still exists after the check value
  // is cut off.
  if (envelope.size() < kV3Overhead + 1)
    return zulErr::Fail("[zulCipher.CompressAndEncryptBytesDecode] input data too small");
  Bytes block = OpenToBuffer(key, envelope);
  if (!MagicMatches(block))
    return zulErr::Fail("[zulCipher.CompressAndEncryptBytesDecode] magicCode not match");
  block.resize(block.size() - kMagicSize);
  // uncompressV2: flag 0 is stored, any other flag is a zlib stream.
  if (block[0] == 0) {
    block.erase(block.begin());
    return block;
  }
  return zulCompress::ZlibUnCompress(std::span<const uint8_t>(block).subspan(1));
}

std::string Md5Hex(std::span<const uint8_t> bytes) {
  return zulBinary::HexLower(Md5(bytes));
}

std::string Md5HexFromString(std::string_view text) {
  return Md5Hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void SetIvSourceForTest(void (*fill)(std::span<uint8_t> iv)) {
  ivSourceForTest.store(fill, std::memory_order_relaxed);
}

}  // namespace zulCrypto
