// A clock for the tunnel's tests: it stands still until the test moves it, so
// behaviour measured in seconds (the repeat window, retry schedules,
// keep-alives) runs in milliseconds and exactly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>

#include "Velmar/kwVpn/kwVpnCommon/clock.h"
#include "zul/zulTesting/zulTesting.h"

namespace kwVpnTesting {

class TestClock : public kwVpnCommon::Clock {
 public:
  TestClock();
  time_point Now() override;
  // Moves time on by d; sleepers whose deadline has come wake.
  void Advance(duration d);
  // Waits (up to `limit` of real time) until exactly `n` tasks sleep on the
  // clock, each for a deadline still ahead: whatever they did on waking has
  // been done. False on time-out.
  bool WaitSleepers(size_t n, std::chrono::milliseconds limit = zulTesting::kWaitLimit);
  // WaitSleepers(n) (n at least 1), then moves time to the earliest of the
  // sleepers' deadlines, so schedules run exactly and at once.
  bool Step(size_t n, std::chrono::milliseconds limit = zulTesting::kWaitLimit);
  // Time moved since the clock was made.
  std::chrono::milliseconds Elapsed();

 protected:
  bool sleepUntil(time_point deadline, const std::stop_token& stop,
                  const std::stop_token& alsoStop) override;

 private:
  bool settled(size_t n) const;
  std::mutex mu_;
  std::condition_variable cv_;
  time_point start_;
  time_point now_;
  std::multiset<time_point> sleepers_;
};

}  // namespace kwVpnTesting
