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

ManualClock::ManualClock() : now_(std::chrono::steady_clock::now()) {}

Clock::time_point ManualClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

bool ManualClock::sleepUntil(time_point deadline, const std::stop_token& stop,
                             const std::stop_token& alsoStop) {
  std::unique_lock lock(mu_);
  auto it = sleepers_.insert(deadline);
  cv_.notify_all();  // WaitSleepers watches the set
  bool reached = false;
  while (!(reached = now_ >= deadline) && !stopped(stop, alsoStop)) {
    cv_.wait_for(lock, kStopPollInterval);
  }
  sleepers_.erase(it);
  cv_.notify_all();
  return reached;
}

void ManualClock::Advance(duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  cv_.notify_all();
}

bool ManualClock::WaitSleepers(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    if (sleepers_.size() != n) return false;
    return sleepers_.empty() || *sleepers_.begin() > now_;
  });
}

}  // namespace kwVpnCommon
