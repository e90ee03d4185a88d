// A reader of MaxMind DB files (binary format 2.x) that answers one question:
// the country code of an IPv4 address.
//
// Every read is bounds-checked against the bytes given, so any input (a damaged
// or hostile file) gives an error value, never a read outside the buffer or an
// endless loop. The reader keeps a view of the bytes: they must outlive it.
//
// A record's code is its `country.iso_code` (GeoIP2 country schema) or, when
// that is absent, its top-level `country_code` (the flat schema of the
// whois-based databases). A value of another type counts as absent. Addresses
// without a record (private and reserved space) give the empty code.
//
// This file uses nothing but the standard library and the header-only part of
// zulErr, so the build-time data tool compiles it for the build machine too.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zul/zulErr/zulErr.h"

namespace zulIpToCountry {

struct MmdbMetadata {
  uint32_t nodeCount = 0;
  uint16_t recordSize = 0;  // bits per record: 24, 28 or 32
  uint16_t ipVersion = 0;   // 4, or 6 with IPv4 in the ::/96 subtree
  uint16_t majorVersion = 0;
  std::string databaseType;
};

// A run of IPv4 addresses [first, last] with one country code.
struct V4Range {
  uint32_t first = 0;
  uint32_t last = 0;
  std::string code;
  bool operator==(const V4Range&) const = default;
};

class MmdbReader {
 public:
  // Reads the metadata and checks the layout. Errors start with "mmdb: ".
  static zulErr::Result<MmdbReader> Open(std::span<const uint8_t> db);

  const MmdbMetadata& Metadata() const { return meta_; }

  // Walks the search tree for one address (host order): the country code, or
  // "" when the address has no record.
  zulErr::Result<std::string> LookupV4(uint32_t addr) const;

  // The whole IPv4 space as ranges in address order, without gaps, neighbours
  // with the same code merged. Each data record is decoded once.
  zulErr::Result<std::vector<V4Range>> V4Ranges() const;

 private:
  MmdbReader() = default;

  // A record value: < nodeCount a node, == nodeCount empty, else data.
  uint32_t record(uint32_t node, int side) const;
  // The IPv4 root: a node, or a leaf record value when the whole space is one.
  zulErr::Result<uint32_t> v4Start() const;
  zulErr::Result<std::string> codeOfRecord(uint32_t value) const;

  std::span<const uint8_t> tree_;
  std::span<const uint8_t> data_;
  MmdbMetadata meta_;
};

}  // namespace zulIpToCountry
