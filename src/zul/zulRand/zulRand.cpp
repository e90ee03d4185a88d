/*
 * Draws cryptographic random bytes either straight from the system or from a per-thread 4096-byte
 * pool. Pool bytes are zeroed once handed out, and the pool is emptied when ForkGeneration reports
 * a fork, so that a child never reuses its parent's bytes.
 */
#include "zul/zulRand/zulRand.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "zul/zulBinary/zulBinary.h"
#include "zul/zulErr/zulErr.h"

namespace zulRand {

void MustCryptoRandFill(std::span<uint8_t> out) {
  // An empty span never reaches the system call.
  if (out.empty()) return;
  std::string error;
  if (!SystemRandFill(out, &error))
    zulErr::Panic(zulErr::Error("[zulRand.MustCryptoRandBytes] " + error));
}

std::vector<uint8_t> MustCryptoRandBytes(size_t count) {
  std::vector<uint8_t> out(count);
  MustCryptoRandFill(out);
  return out;
}

std::string MustCryptoRandHex(size_t count) {
  return zulBinary::HexLower(MustCryptoRandBytes(count));
}

namespace {

// 4 KiB serves 256 IVs per system call.
struct Pool {
  std::array<uint8_t, 4096> bytes{};
  // used == size means nothing is left to hand out, so the first draw refills.
  size_t used = sizeof(bytes);  // empty until the first draw
  uint64_t generation = 0;
};

}  // namespace

void MustFillFromPool(std::span<uint8_t> out) {
  thread_local Pool pool;
  // Draws over 1024 bytes skip the pool and go straight to the system.
  if (out.size() > pool.bytes.size() / 4) {
    MustCryptoRandFill(out);
    return;
  }
  const uint64_t gen = ForkGeneration();
  // A new fork generation discards the whole block before any of it is served.
  if (pool.generation != gen) {
    pool.used = pool.bytes.size();
    pool.generation = gen;
  }
  size_t done = 0;
  while (done < out.size()) {
    if (pool.used == pool.bytes.size()) {
      MustCryptoRandFill(pool.bytes);
      pool.used = 0;
    }
    // Example: with used at 4090 and a 16-byte request, 6 bytes come from this block, then a
    // refill supplies the other 10.
    const size_t n = std::min(out.size() - done, pool.bytes.size() - pool.used);
    std::memcpy(out.data() + done, pool.bytes.data() + pool.used, n);
    // Bytes handed out are never handed out again.
    std::memset(pool.bytes.data() + pool.used, 0, n);
    pool.used += n;
    done += n;
  }
}

}  // namespace zulRand
