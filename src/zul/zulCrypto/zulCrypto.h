// Envelopes, keys and digests shared by the cache, the RPC bodies and the tunnel.
//
// V3 envelope: IV(16) | AES-256-CTR(plaintext | magicCode4)            n + 20 bytes
// V2 envelope: IV(16) | AES-256-CTR(flag | block | magicCode4)         flag 1 = zlib
//
// Pure functions without state of their own; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zul/zulErr/zulErr.h"

namespace zulCrypto {

using Key = std::array<uint8_t, 32>;
using Bytes = std::vector<uint8_t>;

inline constexpr size_t kIvSize = 16;
inline constexpr size_t kMagicSize = 4;
inline constexpr size_t kV3Overhead = kIvSize + kMagicSize;  // 20

// The first 32 bytes of SHA-512 over the text's bytes.
Key Get32PskFromString(std::string_view text);

Bytes EncryptV3(const Key& key, std::span<const uint8_t> plaintext);
zulErr::Result<Bytes> DecryptV3(const Key& key, std::span<const uint8_t> envelope);

// Allocation-free forms for the packet path. EncryptV3Into writes the envelope of
// `plaintext` into `out` (out.size() >= plaintext.size() + 20) and returns its
// length; `plaintext` may already sit at out[16..] (sealing in place).
// DecryptV3InPlace opens the envelope inside its own buffer and returns the
// plaintext as a view into it (bytes 16 .. len-4). Same errors as DecryptV3.
size_t EncryptV3Into(const Key& key, std::span<const uint8_t> plaintext, std::span<uint8_t> out);
zulErr::Result<std::span<uint8_t>> DecryptV3InPlace(const Key& key, std::span<uint8_t> envelope);

Bytes CompressAndEncryptBytesEncodeV2(const Key& key, std::span<const uint8_t> plaintext);
zulErr::Result<Bytes> CompressAndEncryptBytesDecodeV2(const Key& key,
                                                      std::span<const uint8_t> envelope);

// 32 lowercase hexadecimal characters.
std::string Md5Hex(std::span<const uint8_t> bytes);
std::string Md5HexFromString(std::string_view text);

// Digests and the raw cipher (one backend per platform: OpenSSL or CNG).
std::array<uint8_t, 64> Sha512(std::span<const uint8_t> bytes);
std::array<uint8_t, 16> Md5(std::span<const uint8_t> bytes);
// AES-256-CTR keystream XOR from `in` to `out` (same size; may be the same bytes),
// the counter being the whole 16-byte IV as a big-endian number.
void Aes256Ctr(const Key& key, std::span<const uint8_t, 16> iv, std::span<const uint8_t> in,
               std::span<uint8_t> out);

// Tests only: makes the next IVs come from `iv` instead of the random source, so
// envelope vectors can be checked byte for byte. Pass nullptr to restore.
void SetIvSourceForTest(void (*fill)(std::span<uint8_t> iv));

}  // namespace zulCrypto
