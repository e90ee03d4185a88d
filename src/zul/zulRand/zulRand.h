// Random bytes from the operating system's cryptographic source.
//
// MustCryptoRandBytes and MustCryptoRandFill ask the operating system on every
// call. MustFillFromPool serves small draws (IVs) from a per-thread block of
// random bytes that is refilled from the operating system, because asking the
// kernel for every 16-byte IV costs several times the cipher itself. The bytes
// are exactly as random either way; a forked child never reuses its parent's block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zulRand {

// `count` bytes straight from the operating system; raises when it fails.
std::vector<uint8_t> MustCryptoRandBytes(size_t count);
void MustCryptoRandFill(std::span<uint8_t> out);
// `count` such bytes as lower-case hexadecimal text (secrets, one-time codes).
std::string MustCryptoRandHex(size_t count);

// Fills `out` (meant for small draws such as IVs) from the calling thread's
// block; any thread may call it at any time.
void MustFillFromPool(std::span<uint8_t> out);

// Platform part: fills `out` from the operating system; false on failure with
// the system's error text in `error`.
bool SystemRandFill(std::span<uint8_t> out, std::string* error);

// Counts the process forks so that pooled bytes are dropped in a child
// (always 0 where processes do not fork).
uint64_t ForkGeneration();

}  // namespace zulRand
