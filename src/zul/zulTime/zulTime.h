// Time texts: RFC 3339 ("2027-01-15T16:00:00.5+08:00") written and read, for the
// log, the call records, the admin tool and the collected hits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zul/zulErr/zulErr.h"

namespace zulTime {

// An instant with the zone offset it is written in (seconds east of UTC).
struct Stamp {
  int64_t UnixSec = 0;
  int32_t Nsec = 0;  // 0..999999999
  int32_t OffsetSec = 0;
};

enum class Fraction {
  kNone,     // whole seconds, the fraction dropped
  kTrimmed,  // the fraction's digits without trailing zeros, none when zero
  kMillis,   // always three digits
};

// The RFC 3339 text of s: "Z" for offset 0, else "+HH:MM" or "-HH:MM". A year
// outside 0..9999 has no such text: "year outside of range [0,9999]".
zulErr::Result<std::string> FormatRfc3339(const Stamp& s, Fraction fraction);

// YYYY-MM-DD(T|t)HH:MM:SS[.digits](Z|z|+HH:MM|-HH:MM), with real dates only.
// Error: `parsing time "TEXT" as RFC 3339: cannot parse`.
zulErr::Result<Stamp> ParseRfc3339(std::string_view text);

}  // namespace zulTime
