#include "Velmar/kwVpn/kwVpnCommon/packetIdRepeatChecker.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "Velmar/kwVpn/kwVpnTesting/testClock.h"

namespace {

using namespace kwVpnCommon;
using kwVpnTesting::TestClock;
using std::chrono::seconds;

TEST(PacketIdRepeatCheck, RepeatWithinWindowThenForgotten) {
  TestClock clock;
  auto c = NewIdRepeatChecker(clock);
  ASSERT_TRUE(clock.WaitSleepers(1));
  EXPECT_FALSE(c->AddPacketIdAndIsRepeat(7));
  EXPECT_TRUE(c->AddPacketIdAndIsRepeat(7));
  EXPECT_FALSE(c->AddPacketIdAndIsRepeat(8));
  // One clean-up later (5 s) 7 is still remembered.
  clock.Advance(seconds(5));
  ASSERT_TRUE(clock.WaitSleepers(1));
  EXPECT_TRUE(c->AddPacketIdAndIsRepeat(8));  // refreshes 8
  clock.Advance(seconds(5));
  ASSERT_TRUE(clock.WaitSleepers(1));
  // 10 s after its last sighting 7 is gone; 8 was seen 5 s ago and stays.
  EXPECT_FALSE(c->AddPacketIdAndIsRepeat(7));
  EXPECT_TRUE(c->AddPacketIdAndIsRepeat(8));
}

TEST(PacketIdRepeatCheck, RememberedAtLeastFiveSeconds) {
  // Seen just before a clean-up: still a repeat right after it, and gone after
  // the second one, 5 s later.
  TestClock clock;
  PacketIdRepeatCheck c(clock);
  ASSERT_TRUE(clock.WaitSleepers(1));
  clock.Advance(seconds(4));
  EXPECT_FALSE(c.AddPacketIdAndIsRepeat(0));
  clock.Advance(seconds(1));
  ASSERT_TRUE(clock.WaitSleepers(1));
  EXPECT_TRUE(c.AddPacketIdAndIsRepeat(0));  // 1 s after, refreshed
  clock.Advance(seconds(5));
  ASSERT_TRUE(clock.WaitSleepers(1));
  EXPECT_TRUE(c.AddPacketIdAndIsRepeat(0));  // 5 s after the refresh
}

TEST(PacketIdRepeatCheck, CloseForgetsEverythingAndStopsTheTask) {
  TestClock clock;
  auto c = NewIdRepeatChecker(clock);
  EXPECT_FALSE(c->AddPacketIdAndIsRepeat(1));
  c->Close();
  ASSERT_TRUE(clock.WaitSleepers(0));  // clean-up task ended without any clock move
  EXPECT_FALSE(c->AddPacketIdAndIsRepeat(1));
  EXPECT_FALSE(c->AddPacketIdAndIsRepeat(1));
  EXPECT_EQ(c->SizeForTest(), 0u);
  c->Close();
}

TEST(PacketIdRepeatCheck, AgreesWithASetUnderGrowth) {
  TestClock clock;
  PacketIdRepeatCheck c(clock);
  std::set<uint32_t> seen;
  std::mt19937 rng(1);
  for (int i = 0; i < 200000; ++i) {
    uint32_t id = (i % 3 == 0) ? rng() : rng() % 5000;  // full range, id 0 and 2^32-1 included
    if (i == 10) id = 0;
    if (i == 11) id = 0xffffffff;
    EXPECT_EQ(c.AddPacketIdAndIsRepeat(id), seen.count(id) == 1) << id;
    seen.insert(id);
  }
  EXPECT_EQ(c.SizeForTest(), seen.size());
  c.RunCleanup();
  c.RunCleanup();
  EXPECT_EQ(c.SizeForTest(), 0u);
  EXPECT_FALSE(c.AddPacketIdAndIsRepeat(0));
}

TEST(PacketIdRepeatCheck, ConcurrentAddsAndCleanups) {
  PacketIdRepeatCheck c;  // system clock: the task sleeps throughout
  std::jthread cleaner([&](std::stop_token st) {
    while (!st.stop_requested()) c.RunCleanup();
  });
  std::vector<std::jthread> adders;
  for (int t = 0; t < 2; ++t)
    adders.emplace_back([&, t] {
      for (uint32_t i = 0; i < 20000; ++i) c.AddPacketIdAndIsRepeat(i * 2 + t);
    });
  adders.clear();
  cleaner.request_stop();
  cleaner.join();
  c.Close();
  EXPECT_FALSE(c.AddPacketIdAndIsRepeat(3));
}

}  // namespace
