/*
 * Implements the test clock. now_ moves only through Advance or Step. Sleepers register their
 * deadlines in a multiset under the same mutex, so the test can see how many tasks sleep and the
 * earliest time one of them wakes.
 */
#include "Velmar/kwVpn/kwVpnTesting/testClock.h"

namespace kwVpnTesting {

TestClock::TestClock() : start_(std::chrono::steady_clock::now()), now_(start_) {}

TestClock::time_point TestClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

bool TestClock::sleepUntil(time_point deadline, const std::stop_token& stop,
                           const std::stop_token& alsoStop) {
  std::unique_lock lock(mu_);
  auto it = sleepers_.insert(deadline);
  cv_.notify_all();  // WaitSleepers and Step watch the set
  bool reached = false;
  while (!(reached = now_ >= deadline) && !stopped(stop, alsoStop)) {
    // Stop tokens do not notify cv_, so the wait polls at kStopPollInterval to notice them.
    cv_.wait_for(lock, kwVpnCommon::kStopPollInterval);
  }
  sleepers_.erase(it);
  cv_.notify_all();
  return reached;
}

void TestClock::Advance(duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  cv_.notify_all();
}

bool TestClock::settled(size_t n) const {
  // True when exactly n tasks sleep and none has a deadline already reached, meaning every sleeper
  // that was due has left the set.
  return sleepers_.size() == n && (sleepers_.empty() || *sleepers_.begin() > now_);
}

bool TestClock::WaitSleepers(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return settled(n); });
}

bool TestClock::Step(size_t n, std::chrono::milliseconds limit) {
  if (n == 0) return false;
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [&] { return settled(n); })) return false;
  now_ = *sleepers_.begin();
  cv_.notify_all();
  return true;
}

std::chrono::milliseconds TestClock::Elapsed() {
  std::lock_guard lock(mu_);
  return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_);
}

}  // namespace kwVpnTesting
