#include "zul/zulIpToCountry/zulIpToCountry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "zul/zulTask/barrier.h"

namespace {

using zulIpToCountry::MustGetCountryIsoCode;

zulNet::IP P(std::string_view s) {
  return zulNet::IP::Parse(s).value();
}

// Two threads asking at the same moment both get the answer; the database is
// unpacked once. (First in this program, before anything else initialises it.)
TEST(ZulIpToCountry, ConcurrentFirstLookupsUnpackOnce) {
  ASSERT_EQ(zulIpToCountry::UnpackCountForTest(), 0) << "run this test first";
  constexpr int kThreads = 4;
  zulTask::Barrier start(kThreads);
  std::vector<std::string_view> codes(kThreads);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.ArriveAndWait();
      codes[i] = MustGetCountryIsoCode(P("8.8.8.8"));
    });
  }
  threads.clear();
  for (const auto& c : codes) EXPECT_EQ(c, "US");
  EXPECT_EQ(zulIpToCountry::UnpackCountForTest(), 1);
  zulIpToCountry::EnsureInit();
  EXPECT_EQ(zulIpToCountry::UnpackCountForTest(), 1);
}

TEST(ZulIpToCountry, KnownAddresses) {
  const std::pair<const char*, const char*> cases[] = {
      {"114.114.114.114", "CN"}, {"223.5.5.5", "CN"},
      {"8.8.8.8", "US"},         {"::ffff:114.114.114.114", "CN"},  // IPv4-mapped
      {"10.0.0.1", ""},          {"192.168.1.1", ""},
      {"127.0.0.1", ""},         {"172.16.0.1", ""},
      {"172.21.0.2", ""},        {"224.0.0.1", ""},
      {"0.0.0.0", ""},           {"255.255.255.255", ""},
      {"2001:db8::1", ""},  // IPv6
  };
  for (auto [ip, code] : cases) EXPECT_EQ(MustGetCountryIsoCode(P(ip)), code) << ip;
  EXPECT_EQ(MustGetCountryIsoCode(0x72727272u), "CN");
}

TEST(ZulIpToCountry, TableCoversTheSpaceWithTwoLetterCodes) {
  const auto& table = zulIpToCountry::MustGetTable();
  EXPECT_GT(table.RangeCount(), 10000u);
  // Every answer is empty or two capital letters, at any address.
  for (uint64_t a = 0; a <= UINT32_MAX; a += 65521) {
    auto code = table.Lookup(static_cast<uint32_t>(a));
    if (code.empty()) continue;
    ASSERT_EQ(code.size(), 2u) << a;
    EXPECT_TRUE(code[0] >= 'A' && code[0] <= 'Z' && code[1] >= 'A' && code[1] <= 'Z') << code;
  }
  // Its runs as ranges: the whole space in order, each answered by the lookup
  // at both ends.
  auto ranges = table.Ranges();
  ASSERT_EQ(ranges.size(), table.RangeCount());
  uint64_t next = 0;
  for (const auto& r : ranges) {
    ASSERT_EQ(r.first, next);
    ASSERT_EQ(table.Lookup(r.first), r.code);
    ASSERT_EQ(table.Lookup(r.last), r.code);
    next = uint64_t(r.last) + 1;
  }
  EXPECT_EQ(next, uint64_t(1) << 32);
}

}  // namespace
