/*
 * Supplies Windows randomness from the system-preferred BCrypt generator. ForkGeneration is fixed
 * at 0, so pools are never dropped for a fork.
 */
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <cstdio>
#include <string>

#include "zul/zulRand/zulRand.h"

namespace zulRand {

uint64_t ForkGeneration() {
  return 0;  // Windows processes do not fork
}

bool SystemRandFill(std::span<uint8_t> out, std::string* error) {
  size_t done = 0;
  while (done < out.size()) {
    // Chunks of at most 2^30 bytes keep each length within ULONG.
    const ULONG n = static_cast<ULONG>(std::min<size_t>(out.size() - done, 1u << 30));
    NTSTATUS st = BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // A negative NTSTATUS marks a failure; any other value counts as success.
    if (st < 0) {
      if (error) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "BCryptGenRandom failed: NTSTATUS 0x%08lx",
                      static_cast<unsigned long>(st));
        *error = buf;
      }
      return false;
    }
    done += n;
  }
  return true;
}

}  // namespace zulRand
