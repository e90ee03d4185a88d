/*
 * Implements the mutex-guarded pseudo-random generator and its seed.
 */
#include "zul/zulRand/zulRandMath.h"

#include <algorithm>
#include <numeric>

#include "zul/zulRand/zulRand.h"

namespace zulRand {

int64_t MathRand::Intn(int64_t n) {
  // Built outside the lock; n = 1 gives the range [0, 0], so the result is 0.
  std::uniform_int_distribution<int64_t> d(0, n - 1);
  std::lock_guard l(lock_);
  return d(engine_);
}

std::vector<int> MathRand::Perm(int n) {
  // A negative n gives an empty permutation.
  std::vector<int> p(static_cast<size_t>(n < 0 ? 0 : n));
  std::iota(p.begin(), p.end(), 0);
  std::lock_guard l(lock_);
  std::shuffle(p.begin(), p.end(), engine_);
  return p;
}

int64_t SeedFromSystem() {
  auto b = MustCryptoRandBytes(8);
  uint64_t v = 0;
  // Walking from byte 7 down to byte 0 makes b[0] the lowest byte: {1, 0, 0, 0, 0, 0, 0, 0} gives
  // 1.
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[static_cast<size_t>(i)];
  return static_cast<int64_t>(v);
}

MathRand& ProcessMathRand() {
  // A function-local static is initialised once, even when several threads make the first call.
  static MathRand r(SeedFromSystem());
  return r;
}

}  // namespace zulRand
