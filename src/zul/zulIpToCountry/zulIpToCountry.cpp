#include "zul/zulIpToCountry/zulIpToCountry.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "zul/zulIpToCountry/buildData.h"

namespace zulIpToCountry {

// Made at build time from the country database (countryDataTool).
extern const char kDataBase64[];
extern const size_t kDataBase64Size;

namespace {

struct Global {
  std::mutex mu;
  std::atomic<const CountryTable*> table{nullptr};
  std::unique_ptr<CountryTable> owner;
  std::atomic<int> unpacks{0};
};

Global& global() {
  static Global g;
  return g;
}

[[noreturn]] void raise(const zulErr::Error& e) {
  zulErr::Panic("[zulIpToCountry.EnsureInit] " + e.Message());
}

const CountryTable& ensure() {
  Global& g = global();
  if (const CountryTable* t = g.table.load(std::memory_order_acquire)) return *t;
  std::lock_guard lock(g.mu);
  if (const CountryTable* t = g.table.load(std::memory_order_acquire)) return *t;
  auto db = getData();
  if (!db) raise(db.error());
  auto reader = MmdbReader::Open(*db);
  if (!reader) raise(reader.error());
  auto ranges = reader->V4Ranges();
  if (!ranges) raise(ranges.error());
  auto table = CountryTable::Make(WithReservedBlank(*ranges));
  if (!table) raise(table.error());
  g.owner = std::make_unique<CountryTable>(std::move(*table));
  g.table.store(g.owner.get(), std::memory_order_release);
  return *g.owner;
}

}  // namespace

zulErr::Result<CountryTable> CountryTable::Make(std::span<const V4Range> ranges) {
  CountryTable t;
  auto& starts_ = t.starts_;
  auto& code_ = t.code_;
  auto& codes_ = t.codes_;
  auto& slot_ = t.slot_;
  std::map<std::string, uint16_t> index;
  starts_.reserve(ranges.size());
  code_.reserve(ranges.size());
  for (const auto& r : ranges) {
    auto [it, added] = index.emplace(r.code, static_cast<uint16_t>(codes_.size()));
    if (added) {
      if (codes_.size() == UINT16_MAX) return zulErr::Fail("mmdb: too many distinct codes");
      codes_.push_back(r.code);
    }
    starts_.push_back(r.first);
    code_.push_back(it->second);
  }
  if (starts_.empty() || starts_.front() != 0) {  // the whole space is always covered
    auto [it, added] = index.emplace("", static_cast<uint16_t>(codes_.size()));
    if (added) {
      if (codes_.size() == UINT16_MAX) return zulErr::Fail("mmdb: too many distinct codes");
      codes_.emplace_back();
    }
    starts_.insert(starts_.begin(), 0);
    code_.insert(code_.begin(), it->second);
  }
  slot_.resize(65537);
  size_t run = 0;
  for (uint32_t h = 0; h < 65536; ++h) {
    uint32_t base = h << 16;
    while (run + 1 < starts_.size() && starts_[run + 1] <= base) ++run;
    slot_[h] = static_cast<uint32_t>(run);
  }
  slot_[65536] = static_cast<uint32_t>(starts_.size() - 1);
  return t;
}

zulErr::Result<std::vector<uint8_t>> getData() {
  global().unpacks.fetch_add(1, std::memory_order_relaxed);
  auto gz = Base64Decode(std::string_view(kDataBase64, kDataBase64Size));
  if (!gz) return std::unexpected(gz.error());
  return GzipDecompress(*gz);
}

int UnpackCountForTest() {
  return global().unpacks.load();
}

void EnsureInit() {
  ensure();
}

const CountryTable& MustGetTable() {
  return ensure();
}

std::string MustGetCountryIsoCode(uint32_t hostOrder) {
  return std::string(ensure().Lookup(hostOrder));
}

std::string MustGetCountryIsoCode(const zulNet::IP& ip) {
  auto v4 = ip.To4();
  if (!v4) return std::string();
  return MustGetCountryIsoCode(v4->V4Uint());
}

}  // namespace zulIpToCountry
