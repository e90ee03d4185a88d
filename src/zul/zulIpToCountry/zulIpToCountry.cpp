/*
 * Builds one process-wide IPv4 country table on first use and answers lookups from it. The first
 * caller of ensure enters makeTable under the mutex, which decodes the embedded base64 text,
 * gunzips it, opens it as an MMDB file, reads its IPv4 ranges, adds the reserved blanks and
 * publishes the finished table through the atomic gTable. Every later caller reads that pointer
 * without a lock. CountryTable::Make turns ordered ranges into runs plus a 65536-entry index by
 * /16, and Ranges turns the runs back into ranges.
 */
#include "zul/zulIpToCountry/zulIpToCountry.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "zul/zulBinary/zulBinary.h"
#include "zul/zulCompress/zulCompress.h"
#include "zul/zulIpToCountry/buildData.h"

namespace zulIpToCountry {

// Made at build time from the country database (countryDataTool).
extern const char kDataBase64[];
extern const size_t kDataBase64Size;

namespace {

// The unpacked database is a few MiB; a bound keeps a damaged build from
// asking for more.
constexpr size_t kMaxDataSize = 64u << 20;

// Shared build state: the lock that serialises the first build, the owner that keeps the table
// alive for the process, and the unpack count that tests read.
struct Global {
  std::mutex mu;
  std::unique_ptr<CountryTable> owner;
  std::atomic<int> unpacks{0};
};

Global& global() {
  static Global g;
  return g;
}

// The table once made; read without a lock on every lookup.
constinit std::atomic<const CountryTable*> gTable{nullptr};

[[noreturn]] void raise(const zulErr::Error& e) {
  zulErr::Panic("[zulIpToCountry.EnsureInit] " + e.Message());
}

const CountryTable& makeTable() {
  Global& g = global();
  std::lock_guard lock(g.mu);
  // Checked again under the lock, so a thread that waited while another built the table returns
  // that table instead of unpacking a second time.
  if (const CountryTable* t = gTable.load(std::memory_order_acquire)) return *t;
  auto db = getData();
  // Nothing is published until the table is complete, so after any failure gTable stays null and a
  // later call starts over.
  if (!db) raise(db.error());
  auto reader = MmdbReader::Open(*db);
  if (!reader) raise(reader.error());
  auto ranges = reader->V4Ranges();
  if (!ranges) raise(ranges.error());
  auto table = CountryTable::Make(WithReservedBlank(*ranges));
  if (!table) raise(table.error());
  g.owner = std::make_unique<CountryTable>(std::move(*table));
  // The release store pairs with the acquire load in ensure, so a lock-free reader sees a fully
  // built table.
  gTable.store(g.owner.get(), std::memory_order_release);
  return *g.owner;
}

inline const CountryTable& ensure() {
  if (const CountryTable* t = gTable.load(std::memory_order_acquire)) [[likely]]
    return *t;
  return makeTable();
}

}  // namespace

zulErr::Result<CountryTable> CountryTable::Make(std::span<const V4Range> ranges) {
  CountryTable t;
  std::map<std::string, uint16_t> index;
  auto codeOf = [&](const std::string& code) -> zulErr::Result<uint16_t> {
    // A new code gets the next index; a repeated code keeps the index it was first given.
    auto [it, added] = index.emplace(code, static_cast<uint16_t>(t.codes_.size()));
    if (added) {
      // Indices must fit the low 16 bits of a whole-slot entry, so at most 65535 codes are
      // allowed.
      if (t.codes_.size() == UINT16_MAX) return zulErr::Fail("mmdb: too many distinct codes");
      t.codes_.push_back(code);
    }
    return it->second;
  };
  t.runs_.reserve(ranges.size() + 1);
  // A leading run with the empty code fills any gap below the first range, so runs_[0].start is 0
  // and every address has a run.
  if (ranges.empty() || ranges.front().first != 0) {  // the whole space is always covered
    auto code = codeOf("");
    if (!code) return std::unexpected(code.error());
    t.runs_.push_back(Run{0, *code});
  }
  for (const auto& r : ranges) {
    auto code = codeOf(r.code);
    if (!code) return std::unexpected(code.error());
    t.runs_.push_back(Run{r.first, *code});
  }
  t.slot_.resize(65536);
  size_t run = 0;  // the run holding the first address of the /16
  // run only moves forward, so the pass is linear. For runs starting at 0 and 0x01000080, /16
  // 0x0100 gets run 0 and last 1 and stores [0,1]; /16 0x0101 has run and last both 1 and stores
  // kWholeSlot | code.
  for (uint32_t h = 0; h < 65536; ++h) {
    uint32_t base = h << 16;
    while (run + 1 < t.runs_.size() && t.runs_[run + 1].start <= base) ++run;
    size_t last = run;
    while (last + 1 < t.runs_.size() && t.runs_[last + 1].start <= (base | 0xffff)) ++last;
    if (last == run)
      t.slot_[h] = Slot{kWholeSlot | t.runs_[run].code, 0};
    else
      t.slot_[h] = Slot{static_cast<uint32_t>(run), static_cast<uint32_t>(last)};
  }
  return t;
}

std::vector<V4Range> CountryTable::Ranges() const {
  std::vector<V4Range> out;
  out.reserve(runs_.size());
  for (size_t i = 0; i < runs_.size(); ++i) {
    // Each run ends one below the next run's start; the last run ends at UINT32_MAX.
    uint32_t last = i + 1 < runs_.size() ? runs_[i + 1].start - 1 : UINT32_MAX;
    out.push_back(V4Range{runs_[i].start, last, codes_[runs_[i].code]});
  }
  return out;
}

zulErr::Result<std::vector<uint8_t>> getData() {
  // Counted before decoding, so failed attempts are counted too.
  global().unpacks.fetch_add(1, std::memory_order_relaxed);
  auto gz = zulBinary::Base64Decode(std::string_view(kDataBase64, kDataBase64Size));
  if (!gz) return std::unexpected(gz.error());
  // The output size is bounded, so a damaged build fails instead of allocating without limit.
  return zulCompress::GzipUnCompress(*gz, kMaxDataSize);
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

std::string_view MustGetCountryIsoCode(uint32_t hostOrder) {
  return ensure().Lookup(hostOrder);
}

std::string_view MustGetCountryIsoCode(const zulNet::IP& ip) {
  auto v4 = ip.To4();
  // An address with no IPv4 form, such as native IPv6, gets the empty code.
  if (!v4) return {};
  return MustGetCountryIsoCode(v4->V4Uint());
}

}  // namespace zulIpToCountry
