// A fixed-capacity queue between tasks. Send waits while the queue is full,
// Recv while it is empty; Close wakes every waiter and makes later sends fail,
// while items already queued can still be taken. Close runs at most once.
//
// Waits that watch a stop token look at it between short waits instead of
// registering a std::stop_callback: with the Windows toolchain's runtime a
// callback removed while it runs on the stopping thread can wait forever (its
// completion semaphore loses the wake-up), which hung disconnects.
//
// A task that takes from several queues gives them one Signal: every item sent
// and every close notifies it, so the task waits on the Signal alone and then
// takes what is there (see Signal).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>

namespace zulChan {

// How often a waiter looks at its stop token.
inline constexpr std::chrono::milliseconds kStopPollInterval{20};

// The wake-up of a task that waits on several queues. The task reads Epoch,
// looks at its queues, and when they had nothing waits for a change after that
// epoch, so a send between the look and the wait is never missed.
class Signal {
 public:
  uint64_t Epoch() {
    std::lock_guard lock(mu_);
    return epoch_;
  }
  // Waits until Notify was called after `epoch` was read (true), or `stop` is
  // requested (false).
  bool WaitChange(uint64_t epoch, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    while (epoch_ == epoch) {
      if (stop.stop_requested()) return false;
      cv_.wait_for(lock, kStopPollInterval);
    }
    return true;
  }
  // Notified under the lock: once a waiter can see the change, the notifier no
  // longer touches the Signal, so the waiter may destroy it.
  void Notify() {
    std::lock_guard lock(mu_);
    ++epoch_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t epoch_ = 0;
};

template <class T>
class Chan {
 public:
  // capacity 0 is taken as 1: a hand-over place of one item. `signal`, when
  // given, is notified of every item sent and of the close; it must outlive
  // the queue.
  explicit Chan(size_t capacity, Signal* signal = nullptr)
      : cap_(capacity == 0 ? 1 : capacity), signal_(signal) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // False when the queue is (or gets) closed or `stop` is requested first.
  bool Send(T v, std::stop_token stop = {}) {
    {
      std::unique_lock lock(mu_);
      if (!waitFor(lock, stop, [&] { return closed_ || q_.size() < cap_; })) return false;
      if (closed_) return false;
      q_.push_back(std::move(v));
      wakeLocked();
    }
    notifySignal();
    return true;
  }

  // Never waits: false when the queue is full or closed (the item is dropped).
  bool TrySend(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
      wakeLocked();
    }
    notifySignal();
    return true;
  }

  // Never waits: when full, the oldest item gives way. False when closed.
  bool SendDropOldest(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (q_.size() >= cap_) q_.pop_front();
      q_.push_back(std::move(v));
      wakeLocked();
    }
    notifySignal();
    return true;
  }

  // nullopt when closed and empty, or when `stop` is requested first.
  std::optional<T> Recv(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!waitFor(lock, stop, [&] { return closed_ || !q_.empty(); })) return std::nullopt;
    return popLocked();
  }

  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    return popLocked();
  }

  enum class RecvState { Item, Timeout, Closed };
  // Waits on `clock` until `deadline` for an item: a clock that tests move. The
  // clock offers SleepUntil(deadline, stop, alsoStop) -> bool (true once the
  // deadline is reached, false when either token is requested first).
  template <class Clock>
  RecvState RecvUntil(Clock& clock, typename Clock::time_point deadline, T& out,
                      std::stop_token stop = {}) {
    for (;;) {
      std::stop_source waker;
      {
        std::lock_guard lock(mu_);
        if (auto v = popLocked()) {
          out = std::move(*v);
          return RecvState::Item;
        }
        if (closed_) return RecvState::Closed;
        if (stop.stop_requested()) return RecvState::Closed;
        wakers_.insert(&waker);
      }
      bool reached = clock.SleepUntil(deadline, stop, waker.get_token());
      {
        std::lock_guard lock(mu_);
        wakers_.erase(&waker);
        if (auto v = popLocked()) {
          out = std::move(*v);
          return RecvState::Item;
        }
        if (closed_ || stop.stop_requested()) return RecvState::Closed;
      }
      if (reached) return RecvState::Timeout;
    }
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      wakeLocked();
    }
    notifySignal();
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return q_.size();
  }

 private:
  // Waits until pred holds (true) or stop is requested (false), looking at the
  // token between short waits.
  template <class Pred>
  bool waitFor(std::unique_lock<std::mutex>& lock, const std::stop_token& stop, Pred pred) {
    while (!pred()) {
      if (stop.stop_requested()) return false;
      cv_.wait_for(lock, kStopPollInterval);
    }
    return true;
  }

  std::optional<T> popLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }
  void wakeLocked() {
    cv_.notify_all();
    for (auto* w : wakers_) w->request_stop();
  }
  void notifySignal() {
    if (signal_) signal_->Notify();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  size_t cap_;
  Signal* signal_;
  bool closed_ = false;
  std::set<std::stop_source*> wakers_;
};

}  // namespace zulChan
