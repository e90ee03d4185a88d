// Our reader against libmaxminddb, the reference reader, on the same files:
// the built-in database (the npm file it was packed from) and the generated
// sample databases of every layout.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "zul/zulIpToCountry/buildData.h"
#include "zul/zulIpToCountry/mmdbOracle_test.h"
#include "zul/zulIpToCountry/mmdbSamples_test.h"
#include "zul/zulIpToCountry/zulIpToCountry.h"

namespace {

using namespace zulIpToCountry;
using zulIpToCountry::testing::Oracle;

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string WriteTemp(const std::vector<uint8_t>& bytes, const std::string& name) {
  auto path = std::filesystem::temp_directory_path() /
              ("zulIpToCountry-" + std::to_string(::getpid()) + "-" + name);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
  return path.string();
}

TEST(ZulIpToCountryOracle, BuiltInDataIsTheDatabaseFile) {
  auto data = getData();
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_EQ(*data, ReadFile(PALLOWIN_COUNTRY_MMDB));
}

bool Reserved(uint32_t a) {
  for (const auto& b : ReservedV4())
    if (a >= b.first && a <= b.last) return true;
  return false;
}

// Every address of the space: the merged networks that libmaxminddb reports
// equal our reader's ranges, so the two readers agree everywhere. On top, the
// table answers a million random addresses and both ends of every network of
// the data exactly as libmaxminddb does, except that reserved space is always
// empty (the data places some private blocks in a country).
TEST(ZulIpToCountryOracle, BuiltInDatabaseAgreesWithLibmaxminddb) {
  Oracle oracle(PALLOWIN_COUNTRY_MMDB);
  ASSERT_TRUE(oracle.Ok());
  std::vector<uint32_t> boundaries;
  auto want = oracle.Ranges(&boundaries);
  ASSERT_TRUE(want);

  auto db = ReadFile(PALLOWIN_COUNTRY_MMDB);
  auto reader = MmdbReader::Open(db);
  ASSERT_TRUE(reader);
  auto ranges = reader->V4Ranges();
  ASSERT_TRUE(ranges);
  EXPECT_EQ(ranges->size(), want->size());
  EXPECT_TRUE(*ranges == *want);

  const auto& table = MustGetTable();
  std::mt19937 rng(20260615);
  std::vector<uint32_t> sample(1'000'000);
  for (auto& a : sample) a = static_cast<uint32_t>(rng());
  sample.insert(sample.end(), boundaries.begin(), boundaries.end());
  size_t mismatches = 0, reserved = 0;
  for (uint32_t a : sample) {
    auto o = oracle.Lookup(a);
    ASSERT_TRUE(o) << a;
    std::string want = Reserved(a) ? "" : o->code;
    reserved += Reserved(a);
    if (table.Lookup(a) != want && ++mismatches < 10)
      ADD_FAILURE() << "address " << a << ": ours " << table.Lookup(a) << ", libmaxminddb "
                    << o->code;
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GT(reserved, 1000u);
  EXPECT_GT(boundaries.size(), 100000u);
}

TEST(ZulIpToCountryOracle, SampleDatabasesAgreeWithLibmaxminddb) {
  for (int ipVersion : {4, 6}) {
    for (int recordSize : {24, 28, 32}) {
      SCOPED_TRACE(::testing::Message() << "ipv" << ipVersion << " record " << recordSize);
      auto db = zulIpToCountry::testing::SampleDb(ipVersion, recordSize, 600000);
      auto path = WriteTemp(db, "sample.mmdb");
      {
        Oracle oracle(path);
        ASSERT_TRUE(oracle.Ok());
        auto want = oracle.Ranges();
        ASSERT_TRUE(want);
        EXPECT_EQ(*want, zulIpToCountry::testing::kSampleRanges());
        auto reader = MmdbReader::Open(db);
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->V4Ranges().value(), *want);
      }
      std::filesystem::remove(path);
    }
  }
}

}  // namespace
