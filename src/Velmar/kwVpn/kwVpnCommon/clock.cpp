/*
 * Provides the real Clock: Now reads steady_clock, and sleepUntil sleeps in slices of at most
 * kStopPollInterval, checking both stop tokens before each slice so a stop is seen within one
 * slice.
 */
#include "Velmar/kwVpn/kwVpnCommon/clock.h"

#include <algorithm>
#include <thread>

namespace kwVpnCommon {

namespace {

class SteadyClock : public Clock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }

 protected:
  bool sleepUntil(time_point deadline, const std::stop_token& stop,
                  const std::stop_token& alsoStop) override {
    for (;;) {
      if (stopped(stop, alsoStop)) return false;
      const auto now = Now();
      if (now >= deadline) return true;
      std::this_thread::sleep_for(std::min<duration>(deadline - now, kStopPollInterval));
    }
  }
};

}  // namespace

Clock& SystemClock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace kwVpnCommon
