// Country lookup cost per address: our flat table (as the tunnel uses it, and
// through MustGetCountryIsoCode), our search-tree walk, and libmaxminddb on the
// same database file, over the same million random IPv4 addresses.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <maxminddb.h>
#include <netinet/in.h>

#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "zul/zulIpToCountry/mmdb.h"
#include "zul/zulIpToCountry/zulIpToCountry.h"

namespace {

// 2^20 addresses drawn from a fixed seed, built once and shared, so every benchmark walks the same
// sequence.
const std::vector<uint32_t>& Addresses() {
  static const std::vector<uint32_t> addrs = [] {
    std::mt19937 rng(42);
    std::vector<uint32_t> v(1 << 20);
    for (auto& a : v) a = static_cast<uint32_t>(rng());
    return v;
  }();
  return addrs;
}

void BM_OursTable(benchmark::State& state) {
  const auto& table = zulIpToCountry::MustGetTable();
  const auto& addrs = Addresses();
  size_t i = 0;
  for (auto _ : state) {
    // Masking with size - 1 wraps the index because the size is a power of two, which keeps a
    // modulo out of the timed loop.
    benchmark::DoNotOptimize(table.Lookup(addrs[i++ & (addrs.size() - 1)]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OursTable);

void BM_OursMustGetCountryIsoCode(benchmark::State& state) {
  // Initialising before the loop keeps the one-time unpack out of the measured time.
  zulIpToCountry::EnsureInit();
  const auto& addrs = Addresses();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        zulIpToCountry::MustGetCountryIsoCode(addrs[i++ & (addrs.size() - 1)]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OursMustGetCountryIsoCode);

std::vector<uint8_t> DbFile() {
  std::ifstream in(PALLOWIN_COUNTRY_MMDB, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void BM_OursTreeWalk(benchmark::State& state) {
  // The file is read from disk once, not on each repetition of the benchmark.
  static const std::vector<uint8_t> db = DbFile();
  auto reader = zulIpToCountry::MmdbReader::Open(db);
  if (!reader) {
    // If the file cannot be opened as a database, this benchmark is skipped and the others still
    // run.
    state.SkipWithError(reader.error().Message().c_str());
    return;
  }
  const auto& addrs = Addresses();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(reader->LookupV4(addrs[i++ & (addrs.size() - 1)]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OursTreeWalk);

// libmaxminddb: lookup, then the code of the record (this database's schema).
void BM_Libmaxminddb(benchmark::State& state) {
  MMDB_s mmdb;
  if (MMDB_open(PALLOWIN_COUNTRY_MMDB, MMDB_MODE_MMAP, &mmdb) != MMDB_SUCCESS) {
    state.SkipWithError("MMDB_open failed");
    return;
  }
  const auto& addrs = Addresses();
  size_t i = 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  for (auto _ : state) {
    // The addresses are host-order numbers, while sockaddr_in expects network order.
    sa.sin_addr.s_addr = htonl(addrs[i++ & (addrs.size() - 1)]);
    int err = 0;
    MMDB_lookup_result_s r = MMDB_lookup_sockaddr(&mmdb, reinterpret_cast<sockaddr*>(&sa), &err);
    MMDB_entry_data_s d{};
    // The value is read only when the lookup found an entry; otherwise d stays zeroed, so every
    // iteration does comparable work.
    if (r.found_entry) MMDB_get_value(&r.entry, &d, "country_code", nullptr);
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
  // The handle is closed only after the loop, so the timing includes lookups alone.
  MMDB_close(&mmdb);
}
BENCHMARK(BM_Libmaxminddb);

}  // namespace

BENCHMARK_MAIN();
