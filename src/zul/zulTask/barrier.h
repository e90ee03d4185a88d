// A reusable barrier for a fixed number of threads, on a mutex and a condition
// variable. std::barrier and std::latch rest on atomic waits, which the
// Windows toolchain's standard library implements without a futex and which
// can miss a wake-up there (a test hung for ten minutes under wine); this one
// behaves alike on every platform.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace zulTask {

class Barrier {
 public:
  explicit Barrier(std::size_t parties) : parties_(parties) {}
  Barrier(const Barrier&) = delete;
  Barrier& operator=(const Barrier&) = delete;

  // Blocks until every party of the current phase has arrived.
  void ArriveAndWait() {
    std::unique_lock lock(mu_);
    const std::size_t phase = phase_;
    if (++arrived_ == parties_) {
      arrived_ = 0;
      ++phase_;
      lock.unlock();
      changed_.notify_all();
      return;
    }
    changed_.wait(lock, [&] { return phase_ != phase; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  const std::size_t parties_;
  std::size_t arrived_ = 0;  // under mu_
  std::size_t phase_ = 0;    // under mu_
};

}  // namespace zulTask
