// The process-wide pseudo-random generator for choices that need no secrecy
// (which endpoint to ask first, which address of a list to use).
//
// Seeded once, on first use, with 8 bytes from the operating system's
// cryptographic source read as a little-endian signed 64-bit number. Calls from
// several threads are serialised on the one generator.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

namespace zulRand {

class MathRand {
 public:
  explicit MathRand(int64_t seed) : engine_(static_cast<uint64_t>(seed)) {}

  // A uniform number in [0, n); n must be positive.
  int64_t Intn(int64_t n);
  // A uniform random permutation of 0..n-1.
  std::vector<int> Perm(int n);

 private:
  std::mutex lock_;
  std::mt19937_64 engine_;
};

// The seed drawn from the operating system: 8 bytes, little-endian, signed.
int64_t SeedFromSystem();

// The process's generator.
MathRand& ProcessMathRand();

}  // namespace zulRand
