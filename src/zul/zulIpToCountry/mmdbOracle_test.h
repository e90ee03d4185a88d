// Test helper (Linux): libmaxminddb, the reference reader, on a database file.
#pragma once

#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "zul/zulIpToCountry/mmdb.h"

namespace zulIpToCountry::testing {

class Oracle {
 public:
  explicit Oracle(const std::string& path) {
    ok_ = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db_) == MMDB_SUCCESS;
  }
  ~Oracle() {
    if (ok_) MMDB_close(&db_);
  }
  Oracle(const Oracle&) = delete;
  Oracle& operator=(const Oracle&) = delete;
  bool Ok() const { return ok_; }

  struct Answer {
    std::string code;  // "" when the address has no record
    int prefix = 0;    // the IPv4 prefix length of the network holding the address
  };

  // The code by the same rule as ours: country.iso_code, else country_code;
  // nullopt when libmaxminddb reports an error.
  std::optional<Answer> Lookup(uint32_t addr) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(addr);
    int err = 0;
    MMDB_lookup_result_s r = MMDB_lookup_sockaddr(&db_, reinterpret_cast<sockaddr*>(&sa), &err);
    if (err != MMDB_SUCCESS) return std::nullopt;
    Answer a;
    a.prefix = db_.metadata.ip_version == 6 ? r.netmask - 96 : r.netmask;
    if (!r.found_entry) return a;
    MMDB_entry_data_s d{};
    int st = MMDB_get_value(&r.entry, &d, "country", "iso_code", nullptr);
    if (st == MMDB_SUCCESS && d.has_data && d.type == MMDB_DATA_TYPE_UTF8_STRING) {
      a.code.assign(d.utf8_string, d.data_size);
      return a;
    }
    if (st != MMDB_SUCCESS && st != MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR) return std::nullopt;
    st = MMDB_get_value(&r.entry, &d, "country_code", nullptr);
    if (st == MMDB_SUCCESS && d.has_data && d.type == MMDB_DATA_TYPE_UTF8_STRING)
      a.code.assign(d.utf8_string, d.data_size);
    else if (st != MMDB_SUCCESS && st != MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR)
      return std::nullopt;
    return a;
  }

  // Every network of the IPv4 space as libmaxminddb reports it, neighbours of
  // one code merged: the reference for MmdbReader::V4Ranges. Also returns the
  // first and last address of every network (before merging) in `boundaries`.
  std::optional<std::vector<V4Range>> Ranges(std::vector<uint32_t>* boundaries = nullptr) {
    std::vector<V4Range> out;
    uint64_t addr = 0;
    while (addr <= UINT32_MAX) {
      auto a = Lookup(static_cast<uint32_t>(addr));
      if (!a || a->prefix < 0 || a->prefix > 32) return std::nullopt;
      uint64_t size = uint64_t(1) << (32 - a->prefix);
      uint64_t first = addr & ~(size - 1);
      uint32_t last = static_cast<uint32_t>(first + size - 1);
      if (boundaries) {
        boundaries->push_back(static_cast<uint32_t>(first));
        boundaries->push_back(last);
      }
      if (!out.empty() && out.back().code == a->code)
        out.back().last = last;
      else
        out.push_back(V4Range{static_cast<uint32_t>(first), last, a->code});
      addr = first + size;
    }
    return out;
  }

 private:
  MMDB_s db_{};
  bool ok_ = false;
};

}  // namespace zulIpToCountry::testing
