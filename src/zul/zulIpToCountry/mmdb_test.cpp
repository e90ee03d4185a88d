#include "zul/zulIpToCountry/mmdb.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "zul/zulIpToCountry/mmdbSamples_test.h"
#include "zul/zulIpToCountry/mmdbTestWriter.h"
#include "zul/zulIpToCountry/zulIpToCountry.h"

namespace {

using namespace zulIpToCountry;
using zulIpToCountry::testing::DbWriter;
using zulIpToCountry::testing::kSampleRanges;
using zulIpToCountry::testing::SampleDb;

// The address a.b.c.d as a number, short for the tables below.
constexpr auto A = &zulIpToCountry::testing::SampleAddr;

// Every tree shape and record size reads the same ranges; the walk of the tree
// and the flat table agree with them at every edge.
TEST(MmdbReader, ReadsEveryLayoutAlike) {
  for (int ipVersion : {4, 6}) {
    for (int recordSize : {24, 28, 32}) {
      for (uint32_t padding : {0u, 5000u, 600000u}) {
        SCOPED_TRACE(::testing::Message()
                     << "ipv" << ipVersion << " record " << recordSize << " padding " << padding);
        auto db = SampleDb(ipVersion, recordSize, padding);
        auto reader = MmdbReader::Open(db);
        ASSERT_TRUE(reader) << reader.error().Message();
        EXPECT_EQ(reader->Metadata().ipVersion, ipVersion);
        EXPECT_EQ(reader->Metadata().recordSize, recordSize);
        EXPECT_EQ(reader->Metadata().databaseType, "Test-Country");
        auto ranges = reader->V4Ranges();
        ASSERT_TRUE(ranges) << ranges.error().Message();
        EXPECT_EQ(*ranges, kSampleRanges());
        auto table = CountryTable::Make(*ranges);
        ASSERT_TRUE(table);
        for (const auto& r : kSampleRanges()) {
          for (uint32_t a : {r.first, r.last, r.first + (r.last - r.first) / 2}) {
            EXPECT_EQ(reader->LookupV4(a).value_or("error"), r.code) << a;
            EXPECT_EQ(table->Lookup(a), r.code) << a;
          }
        }
      }
    }
  }
}

// Record values above 2^24 use the top bits of 28- and 32-bit records.
TEST(MmdbReader, ReadsRecordValuesAboveTwentyFourBits) {
  for (int recordSize : {28, 32}) {
    auto db = SampleDb(6, recordSize, (1u << 24) + 10);
    auto reader = MmdbReader::Open(db);
    ASSERT_TRUE(reader);
    auto ranges = reader->V4Ranges();
    ASSERT_TRUE(ranges) << ranges.error().Message();
    EXPECT_EQ(*ranges, kSampleRanges()) << recordSize;
  }
}

// Damaged files: an error value, never a crash (the ASan build checks the reads).
TEST(MmdbReader, RejectsDamagedFiles) {
  auto good = SampleDb(4, 24, 0);
  auto open = [](const std::vector<uint8_t>& db) -> std::string {
    auto r = MmdbReader::Open(db);
    if (!r) return r.error().Message();
    auto ranges = r->V4Ranges();
    return ranges ? "ok" : ranges.error().Message();
  };
  ASSERT_EQ(open(good), "ok");

  EXPECT_EQ(open({}), "mmdb: metadata marker not found");

  // The metadata declares more nodes than the file holds.
  DbWriter big(4, 24);
  big.InsertV4(A(1, 0, 0, 0), 8, big.AddFlatRecord("AU"));
  auto tooMany = big.Build();
  auto nodeCountAt = std::string_view(reinterpret_cast<const char*>(tooMany.data()), tooMany.size())
                         .rfind("node_count");
  tooMany[nodeCountAt + 10 + 1] = 0xff;  // the value's first byte after its control byte
  EXPECT_EQ(open(tooMany), "mmdb: search tree larger than file");

  // A record pointing past the data section.
  DbWriter past(4, 24);
  past.InsertV4(A(1, 0, 0, 0), 8, 100000);
  EXPECT_EQ(open(past.Build()), "mmdb: corrupt search tree");

  // A record pointing into the 16-byte separator.
  auto sep = good;
  sep[0] = 0, sep[1] = 0, sep[2] = 0;  // node 0 left: node 0 (a loop down to depth 32)
  EXPECT_EQ(open(sep), "mmdb: corrupt search tree");

  // A chain of nodes whose two records both name the next node: a walk of 2^30
  // leaves unless shared nodes are refused.
  {
    DbWriter chain(4, 32);
    for (int i = 0; i < 30; ++i) chain.InsertV4(0, i + 1, DbWriter::kEmpty);
    auto db = chain.Build();
    for (uint32_t node = 0; node + 1 < 30; ++node) {  // right record := left record
      for (int k = 0; k < 4; ++k) db[node * 8 + 4 + k] = db[node * 8 + k];
    }
    EXPECT_EQ(open(db), "mmdb: search tree is not a tree");
  }

  // Every cut of the file and every single-byte change: ends with a value.
  for (size_t len = 0; len < good.size(); ++len) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(len));
    (void)open(cut);
  }
  for (size_t i = 0; i < good.size(); ++i) {
    for (uint8_t x : {0x01, 0x80, 0xff}) {
      auto bad = good;
      bad[i] ^= x;
      (void)open(bad);
    }
  }
}

TEST(MmdbReader, MetadataMustDescribeASupportedFile) {
  struct Case {
    const char* key;
    int value;
    const char* error;
  } cases[] = {
      {"record_size", 26, "mmdb: unsupported record size"},
      {"ip_version", 5, "mmdb: unsupported IP version"},
      {"binary_format_major_version", 3, "mmdb: unsupported format version"},
  };
  for (const auto& c : cases) {
    auto db = SampleDb(4, 24, 0);
    std::string_view text(reinterpret_cast<const char*>(db.data()), db.size());
    size_t at = text.rfind(c.key);
    ASSERT_NE(at, std::string_view::npos);
    size_t value = at + std::strlen(c.key);
    ASSERT_EQ(db[value], 0xa1) << c.key;  // uint16 of one byte
    db[value + 1] = static_cast<uint8_t>(c.value);
    auto r = MmdbReader::Open(db);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

// The fuzz seeds are this generator's output (PALLOWIN_WRITE_SEEDS=1 rewrites them).
TEST(MmdbReader, FuzzSeedsComeFromTheGenerator) {
  const std::filesystem::path dir =
      std::filesystem::path(PALLOWIN_SOURCE_DIR) / "src/zul/zulIpToCountry/fuzz/MmdbReader";
  const std::pair<const char*, std::vector<uint8_t>> seeds[] = {
      {"ipv4-24", zulIpToCountry::testing::SeedDb(4, 24)},
      {"ipv6-28", zulIpToCountry::testing::SeedDb(6, 28)},
      {"ipv4-32", zulIpToCountry::testing::SeedDb(4, 32)},
  };
  bool write = std::getenv("PALLOWIN_WRITE_SEEDS") != nullptr;
  for (const auto& [name, bytes] : seeds) {
    auto path = dir / name;
    if (write) {
      std::filesystem::create_directories(dir);
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    std::vector<uint8_t> have((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    EXPECT_EQ(have, bytes) << name;
    EXPECT_LT(have.size(), 2048u) << name;
    EXPECT_TRUE(MmdbReader::Open(have)) << name;
  }
}

}  // namespace
