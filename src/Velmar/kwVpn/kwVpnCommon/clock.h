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

namespace kwVpnCommon {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  // Sleeps until Now() >= deadline; returns false at once when `stop` is
  // requested before that.
  virtual bool SleepUntil(time_point deadline, std::stop_token stop) = 0;
  bool SleepFor(duration d, std::stop_token stop) { return SleepUntil(Now() + d, stop); }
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
  bool SleepUntil(time_point deadline, std::stop_token stop) override;
  void Advance(duration d);
  // Waits (up to `limit` of real time) until exactly `n` sleepers wait for a
  // deadline still in the future. Returns false on time-out.
  bool WaitSleepers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  time_point now_;
  std::multiset<time_point> sleepers_;
};

}  // namespace kwVpnCommon
