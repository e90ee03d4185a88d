#include "Velmar/kwVpn/kwVpnCommon/clock.h"

#include <thread>

namespace kwVpnCommon {

namespace {

class SteadyClock : public Clock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(time_point deadline, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    return !cv.wait_until(lock, stop, deadline, [] { return false; }) && !stop.stop_requested();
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

bool ManualClock::SleepUntil(time_point deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  auto it = sleepers_.insert(deadline);
  cv_.notify_all();  // WaitSleepers watches the set
  bool reached = cv_.wait(lock, stop, [&] { return now_ >= deadline; });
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
