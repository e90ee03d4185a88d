// Test helper: the sample databases of the reader's tests and fuzz seeds.
#pragma once

#include <vector>

#include "zul/zulIpToCountry/mmdb.h"
#include "zul/zulIpToCountry/mmdbTestWriter.h"

namespace zulIpToCountry::testing {

inline uint32_t SampleAddr(int a, int b, int c, int d) {
  return uint32_t(a) << 24 | b << 16 | c << 8 | d;
}

// The ranges every sample database holds, whatever its layout.
inline const std::vector<V4Range>& kSampleRanges() {
  static const std::vector<V4Range> ranges = {
      {0, 0, "A0"},  // the first address: all-zero bits
      {1, SampleAddr(0, 255, 255, 255), ""},
      {SampleAddr(1, 0, 0, 0), SampleAddr(1, 2, 2, 255), "AU"},
      {SampleAddr(1, 2, 3, 0), SampleAddr(1, 2, 3, 255), "CN"},  // pointer record
      {SampleAddr(1, 2, 4, 0), SampleAddr(1, 255, 255, 255), "AU"},
      {SampleAddr(2, 0, 0, 0), SampleAddr(8, 8, 7, 255), ""},
      {SampleAddr(8, 8, 8, 0), SampleAddr(8, 8, 8, 255), "US"},  // flat record
      {SampleAddr(8, 8, 9, 0), SampleAddr(99, 255, 255, 255), ""},
      {SampleAddr(100, 0, 0, 0), SampleAddr(101, 255, 255, 255), "DE"},  // registered: ZZ
      {SampleAddr(102, 0, 0, 0), SampleAddr(114, 114, 114, 113), ""},
      {SampleAddr(114, 114, 114, 114), SampleAddr(114, 114, 114, 114), "CN"},  // a /32
      {SampleAddr(114, 114, 114, 115), SampleAddr(199, 255, 255, 255), ""},
      {SampleAddr(200, 0, 0, 0), SampleAddr(207, 255, 255, 255), "JP"},
      {SampleAddr(208, 0, 0, 0), SampleAddr(255, 255, 255, 254), ""},
      {UINT32_MAX, UINT32_MAX, "ZY"},  // the last address: all-one bits
  };
  return ranges;
}

// A database holding kSampleRanges, `padding` bytes of filler in front of its
// records (record values and pointers of every size), plus records the lookup
// must read as empty: one whose country is not a map, one with no code.
inline std::vector<uint8_t> SampleDb(int ipVersion, int recordSize, uint32_t padding) {
  DbWriter w(ipVersion, recordSize);
  DataWriter& d = w.Data();
  if (padding) {
    d.Control(4, padding);
    d.bytes.resize(d.bytes.size() + padding);
  }
  uint32_t au = w.AddGeoIp2Record("AU");
  uint32_t cn = w.AddPointerRecord("CN");
  uint32_t cn2 = w.AddPointerRecord("CN");
  uint32_t us = w.AddFlatRecord("US");
  uint32_t de = w.AddGeoIp2Record("DE", "ZZ");
  uint32_t jp = w.AddFlatRecord("JP");
  uint32_t a0 = w.AddFlatRecord("A0");
  uint32_t zy = w.AddGeoIp2Record("ZY");
  uint32_t notMap = d.Offset();
  d.Map(1);
  d.Utf8("country");
  d.Utf8("CN");
  uint32_t noCode = d.Offset();
  d.Map(1);
  d.Utf8("city");
  d.Map(0);

  w.InsertV4(0, 1, DbWriter::kEmpty);
  w.InsertV4(0, 32, a0);
  w.InsertV4(SampleAddr(1, 0, 0, 0), 8, au);
  w.InsertV4(SampleAddr(1, 2, 3, 0), 24, cn);
  w.InsertV4(SampleAddr(8, 8, 8, 0), 24, us);
  w.InsertV4(SampleAddr(10, 0, 0, 0), 8, notMap);
  w.InsertV4(SampleAddr(20, 0, 0, 0), 8, noCode);
  w.InsertV4(SampleAddr(100, 0, 0, 0), 7, de);
  w.InsertV4(SampleAddr(114, 114, 114, 114), 32, cn2);
  w.InsertV4(SampleAddr(200, 0, 0, 0), 5, jp);
  w.InsertV4(UINT32_MAX, 32, zy);
  if (ipVersion == 6) {
    // IPv6 space outside ::/96 that an IPv4 lookup must not reach.
    std::array<uint8_t, 16> doc{0x20, 0x01, 0x0d, 0xb8};
    w.Insert(doc, 32, jp);
    std::array<uint8_t, 16> mapped{};
    mapped[10] = mapped[11] = 0xff;
    w.Insert(mapped, 96, us);
  }
  return w.Build();
}

// A small database for the fuzz seeds.
inline std::vector<uint8_t> SeedDb(int ipVersion, int recordSize) {
  DbWriter w(ipVersion, recordSize);
  uint32_t au = w.AddGeoIp2Record("AU");
  uint32_t cn = w.AddPointerRecord("CN");
  uint32_t us = w.AddFlatRecord("US");
  w.InsertV4(SampleAddr(1, 0, 0, 0), 8, au);
  w.InsertV4(SampleAddr(1, 2, 3, 0), 24, cn);
  w.InsertV4(SampleAddr(8, 8, 8, 8), 32, us);
  return w.Build();
}

}  // namespace zulIpToCountry::testing
