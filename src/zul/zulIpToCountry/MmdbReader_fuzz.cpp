// The MaxMind DB reader over any bytes: never reads outside them, always ends,
// and when a file is accepted the flat table and the search-tree walk agree.
#include <cstdint>
#include <cstdlib>

#include "zul/zulIpToCountry/mmdb.h"
#include "zul/zulIpToCountry/zulIpToCountry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto reader = zulIpToCountry::MmdbReader::Open(in);
  if (!reader) return 0;
  auto ranges = reader->V4Ranges();
  if (!ranges) return 0;
  // The ranges cover the whole space in order, without gaps.
  uint64_t next = 0;
  for (const auto& r : *ranges) {
    if (r.first != next || r.last < r.first) std::abort();
    next = uint64_t(r.last) + 1;
  }
  if (next != uint64_t(1) << 32) std::abort();
  auto table = zulIpToCountry::CountryTable::Make(*ranges);
  if (!table) return 0;
  // Range edges and a few addresses: the walk of the tree gives the same code.
  auto check = [&](uint32_t addr) {
    auto walked = reader->LookupV4(addr);
    if (!walked || *walked != table->Lookup(addr)) std::abort();
  };
  for (size_t i = 0; i < ranges->size() && i < 64; ++i) {
    check((*ranges)[i].first);
    check((*ranges)[i].last);
  }
  for (uint32_t a : {0u, 0x01020304u, 0x7f000001u, 0x80000000u, 0xffffffffu}) check(a);
  return 0;
}
