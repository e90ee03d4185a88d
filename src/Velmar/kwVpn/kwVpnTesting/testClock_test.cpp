/*
 * Tests the test clock with real threads. Time stands still while real time passes. Sleepers wake
 * only when Advance or Step reaches their deadline. Step jumps to the earliest deadline, and a
 * stop request ends a sleep early with false.
 */
#include "Velmar/kwVpn/kwVpnTesting/testClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;
using kwVpnTesting::TestClock;

TEST(TestClock, StandsStillUntilAdvanced) {
  TestClock clock;
  const auto t0 = clock.Now();
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(clock.Now(), t0);
  clock.Advance(3s);
  EXPECT_EQ(clock.Now() - t0, 3s);
  EXPECT_EQ(clock.Elapsed(), 3000ms);
  EXPECT_TRUE(clock.WaitSleepers(0, 50ms));
}

TEST(TestClock, SleepersWakeWhenTheirDeadlineComes) {
  TestClock clock;
  std::atomic<int> woke{0};
  std::jthread sleeper([&](std::stop_token stop) {
    if (clock.SleepFor(10s, stop)) ++woke;
  });
  ASSERT_TRUE(clock.WaitSleepers(1));
  clock.Advance(9s);
  EXPECT_TRUE(clock.WaitSleepers(1));  // still asleep: its deadline is ahead
  EXPECT_EQ(woke, 0);
  clock.Advance(1s);
  ASSERT_TRUE(clock.WaitSleepers(0));
  sleeper.join();
  EXPECT_EQ(woke, 1);
  // With no sleeper left, waiting for one must time out after 20ms of real time.
  EXPECT_FALSE(clock.WaitSleepers(1, 20ms));
}

TEST(TestClock, StepMovesToTheEarliestDeadline) {
  TestClock clock;
  std::atomic<int> woke{0};
  std::jthread a([&](std::stop_token stop) { woke += clock.SleepFor(2s, stop); });
  std::jthread b([&](std::stop_token stop) { woke += clock.SleepFor(5s, stop); });
  // The deadlines are 2s and 5s. The first Step moves to 2s; the second, with only b asleep, moves
  // to 5s.
  ASSERT_TRUE(clock.Step(2));
  EXPECT_EQ(clock.Elapsed(), 2000ms);
  ASSERT_TRUE(clock.Step(1));
  EXPECT_EQ(clock.Elapsed(), 5000ms);
  ASSERT_TRUE(clock.WaitSleepers(0));
  a.join();
  b.join();
  EXPECT_EQ(woke, 2);
  // Step refuses zero sleepers, since there is no deadline to move to.
  EXPECT_FALSE(clock.Step(0));
}

TEST(TestClock, AStopEndsASleepEarly) {
  TestClock clock;
  std::atomic<bool> result{true};
  std::jthread sleeper([&](std::stop_token stop) { result = clock.SleepFor(1h, stop); });
  ASSERT_TRUE(clock.WaitSleepers(1));
  sleeper.request_stop();
  sleeper.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(clock.Elapsed(), 0ms);
}

}  // namespace
