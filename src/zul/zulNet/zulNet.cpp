/*
 * Formats a signed byte count for display, choosing the unit by decimal thresholds and dividing by
 * that unit's power of 1024.
 */
#include <cstdio>

#include "zul/zulNet/zulNet.h"

namespace zulNet {

std::string SizeString(int64_t n) {
  // Decimal thresholds, binary units, as the traffic page has always shown them.
  uint64_t mag = n < 0 ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  struct Unit {
    uint64_t above;
    double div;
    const char* name;
  };
  static constexpr Unit units[] = {
      {1000000000000000ull, 1125899906842624.0, "PB"},
      {1000000000000ull, 1099511627776.0, "TB"},
      {1000000000ull, 1073741824.0, "GB"},
      {1000000ull, 1048576.0, "MB"},
      {1000ull, 1024.0, "KB"},
  };
  char buf[64];
  for (const Unit& u : units) {
    // The test is strictly greater: 1000 stays "1000 B", while 1001 gives 1001/1024, "0.98 KB".
    if (mag > u.above) {
      std::snprintf(buf, sizeof buf, "%.2f %s", double(n) / u.div, u.name);
      return buf;
    }
  }
  std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
  return buf;
}

}  // namespace zulNet
