/*
 * Checks MathRand's spread, permutations, seeding and use from several threads.
 */
#include "zul/zulRand/zulRandMath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

namespace zulRand {
namespace {

TEST(ZulRandMath, ChoicesAreUniformAndPermutationsComplete) {
  MathRand r(42);
  std::map<int64_t, int> counts;
  // Each of four values expects 10000 of 40000 draws; the standard deviation is about 87, so 600
  // allows nearly seven of them, and seed 42 makes the run repeat exactly.
  for (int i = 0; i < 40000; ++i) counts[r.Intn(4)]++;
  ASSERT_EQ(counts.size(), 4u);
  for (auto [v, n] : counts) EXPECT_NEAR(n, 10000, 600) << v;

  std::set<std::vector<int>> orders;
  for (int i = 0; i < 400; ++i) {
    // Four elements have 24 orders; 400 draws give each about 17 chances to appear.
    auto p = r.Perm(4);
    auto sorted = p;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted, (std::vector<int>{0, 1, 2, 3}));
    orders.insert(p);
  }
  EXPECT_EQ(orders.size(), 24u) << "every order of four endpoints comes up";
  EXPECT_TRUE(r.Perm(0).empty());
}

TEST(ZulRandMath, SameSeedSameSequenceAndSystemSeedsDiffer) {
  MathRand a(7), b(7);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(a.Intn(1000000), b.Intn(1000000));
  // Two independent 64-bit seeds match with chance 2^-64.
  EXPECT_NE(SeedFromSystem(), SeedFromSystem());
}

TEST(ZulRandMath, ProcessGeneratorServesManyThreads) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([] {
      for (int i = 0; i < 1000; ++i) {
        auto v = ProcessMathRand().Intn(3);
        ASSERT_TRUE(v >= 0 && v < 3);
      }
    });
  }
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace zulRand
