// Time as the tunnel's timers see it. The system clock sleeps for real; tests
// replace it with a ManualClock that they move by hand, so behaviour measured in
// seconds (the repeat window, retry schedules, keep-alives) runs in milliseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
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

// A clock that stands still until Advance. Sleepers wake when their deadline has
// been reached; WaitSleepers lets a test wait until its background tasks are
// back asleep (so whatever they do on a wake-up has been done).
class ManualClock : public Clock {
 public:
  ManualClock();
  time_point Now() override;
  void Advance(duration d);
  // Waits (up to `limit` of real time) until exactly `n` sleepers wait for a
  // deadline still in the future. Returns false on time-out.
  bool WaitSleepers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));

 protected:
  bool sleepUntil(time_point deadline, const std::stop_token& stop,
                  const std::stop_token& alsoStop) override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  time_point now_;
  std::multiset<time_point> sleepers_;
};

}  // namespace kwVpnCommon
