#include "zul/zulRand/zulRand.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(ZulRand, GivesTheCountAskedForAndDifferentBytesEachTime) {
  EXPECT_TRUE(zulRand::MustCryptoRandBytes(0).empty());
  auto a = zulRand::MustCryptoRandBytes(32);
  auto b = zulRand::MustCryptoRandBytes(32);
  ASSERT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(zulRand::MustCryptoRandBytes(100000).size(), 100000u);

  auto h = zulRand::MustCryptoRandHex(16);
  ASSERT_EQ(h.size(), 32u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  EXPECT_NE(h, zulRand::MustCryptoRandHex(16));
}

// Every IV drawn from the pools of several threads, across many refills, is new.
TEST(ZulRand, PooledIvsNeverRepeatAcrossThreadsAndRefills) {
  constexpr int kThreads = 4, kPerThread = 2000;  // ~8 refills per thread
  std::vector<std::vector<std::array<uint8_t, 16>>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::array<uint8_t, 16> iv{};
        zulRand::MustFillFromPool(iv);
        drawn[t].push_back(iv);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::array<uint8_t, 16>> seen;
  for (auto& v : drawn)
    for (auto& iv : v) seen.insert(iv);
  EXPECT_EQ(seen.size(), size_t{kThreads * kPerThread});
  // A zeroed (already handed out) block must never come back.
  EXPECT_EQ(seen.count(std::array<uint8_t, 16>{}), 0u);
}

TEST(ZulRand, LargePoolDrawsAreServedToo) {
  std::vector<uint8_t> big(5000, 0);
  zulRand::MustFillFromPool(big);
  size_t zeros = 0;
  for (auto b : big) zeros += b == 0;
  EXPECT_LT(zeros, 100u);  // ~20 expected for random bytes
}

}  // namespace
