// The country of an IPv4 address, from the country database compiled into the
// program (base64 text of a gzip file of a MaxMind DB, made at build time).
//
// The database is unpacked on the first lookup, read once into a flat table of
// address runs and then dropped; the table stays for the life of the process
// and is only read, from any number of threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zul/zulIpToCountry/mmdb.h"
#include "zul/zulNet/zulNet.h"

namespace zulIpToCountry {

// A flat IPv4 lookup table: the start and code of every run of one code, in
// order, and for every /16 either its code (when one run covers all of it, the
// common case: one load) or the first run that touches it (then a short binary
// search among the runs that start inside it).
class CountryTable {
 public:
  // `ranges` cover the whole IPv4 space in address order (MmdbReader::V4Ranges).
  // Error: more than 65535 distinct codes.
  static zulErr::Result<CountryTable> Make(std::span<const V4Range> ranges);

  std::string_view Lookup(uint32_t addr) const {
    const Slot& s = slot_[addr >> 16];
    if (s.first & kWholeSlot) return codes_[s.first & 0xffff];
    uint32_t lo = s.first, hi = s.last;
    while (lo < hi) {  // the last run in [lo, hi] that starts at or before addr
      uint32_t mid = (lo + hi + 1) / 2;
      if (runs_[mid].start <= addr)
        lo = mid;
      else
        hi = mid - 1;
    }
    return codes_[runs_[lo].code];
  }
  size_t RangeCount() const { return runs_.size(); }
  // The runs as ranges covering the whole space in order (for checks of data
  // derived from the same database, such as the not-China route list).
  std::vector<V4Range> Ranges() const;

 private:
  static constexpr uint32_t kWholeSlot = 0x80000000u;
  struct Run {
    uint32_t start;
    uint16_t code;
  };
  // The runs that touch one /16: [first, last], or kWholeSlot | code when a
  // single run covers it.
  struct Slot {
    uint32_t first;
    uint32_t last;
  };
  CountryTable() = default;
  std::vector<Run> runs_;
  std::vector<std::string> codes_;
  std::vector<Slot> slot_;  // 65536 entries
};

// Unpacks the built-in database and builds the table, once per process; a
// caller that comes while another builds waits for it. Raises on damaged data
// (a later call tries again).
void EnsureInit();

// The table (after EnsureInit), for callers that keep it on a hot path.
const CountryTable& MustGetTable();

// The two-letter code of an IPv4 address (or IPv4-mapped IPv6 address); "" when
// the database has none for it, for private and reserved space whatever the
// database says (ReservedV4), and for IPv6. The text lives as long as the
// process (it points into the table), so the per-packet path copies nothing.
std::string_view MustGetCountryIsoCode(const zulNet::IP& ip);
std::string_view MustGetCountryIsoCode(uint32_t hostOrder);

// The built-in database file, unpacked (its base64 and gzip decoded).
zulErr::Result<std::vector<uint8_t>> getData();

// How many times the built-in database has been unpacked in this process.
int UnpackCountForTest();

}  // namespace zulIpToCountry
