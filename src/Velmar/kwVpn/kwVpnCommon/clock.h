// Time as the tunnel's timers see it. The system clock sleeps for real; tests
// replace it with a clock that they move by hand (kwVpnTesting::TestClock).
#pragma once

#include <chrono>
#include <stop_token>

#include "zul/zulChan/zulChan.h"

namespace kwVpnCommon {

// How often a sleeper looks at its stop tokens: sleeps watch their tokens by
// looking, as the queues between tasks do (zulChan.h says why).
inline constexpr std::chrono::milliseconds kStopPollInterval = zulChan::kStopPollInterval;

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  // Sleeps until Now() >= deadline; returns false when `stop` or `alsoStop` is
  // requested before that (seen within kStopPollInterval).
  bool SleepUntil(time_point deadline, std::stop_token stop, std::stop_token alsoStop = {}) {
    return sleepUntil(deadline, stop, alsoStop);
  }
  bool SleepFor(duration d, std::stop_token stop) { return SleepUntil(Now() + d, stop); }

 protected:
  static bool stopped(const std::stop_token& a, const std::stop_token& b) {
    return a.stop_requested() || b.stop_requested();
  }
  virtual bool sleepUntil(time_point deadline, const std::stop_token& stop,
                          const std::stop_token& alsoStop) = 0;
};

// The real steady clock (one shared instance; it has no state).
Clock& SystemClock();

}  // namespace kwVpnCommon
