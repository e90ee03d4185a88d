// A fixed-capacity queue between tasks. Send waits while the queue is full,
// Recv while it is empty; Close wakes every waiter and makes later sends fail,
// while items already queued can still be taken. Close runs at most once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>

#include "Velmar/kwVpn/kwVpnCommon/clock.h"

namespace kwVpnClient {

template <class T>
class Chan {
 public:
  // capacity 0 is taken as 1: a hand-over place of one item.
  explicit Chan(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // False when the queue is (or gets) closed or `stop` is requested first.
  bool Send(T v, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!waitFor(lock, stop, [&] { return closed_ || q_.size() < cap_; })) return false;
    if (closed_) return false;
    q_.push_back(std::move(v));
    wakeLocked();
    return true;
  }

  // Never waits: when full, the oldest item gives way. False when closed.
  bool SendDropOldest(T v) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (q_.size() >= cap_) q_.pop_front();
    q_.push_back(std::move(v));
    wakeLocked();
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
  // Waits on `clock` until `deadline` for an item (a clock that tests move).
  RecvState RecvUntil(kwVpnCommon::Clock& clock, kwVpnCommon::Clock::time_point deadline, T& out,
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
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    wakeLocked();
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
  // token between short waits (see kwVpnCommon::kStopPollInterval for why).
  template <class Pred>
  bool waitFor(std::unique_lock<std::mutex>& lock, const std::stop_token& stop, Pred pred) {
    while (!pred()) {
      if (stop.stop_requested()) return false;
      cv_.wait_for(lock, kwVpnCommon::kStopPollInterval);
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

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  size_t cap_;
  bool closed_ = false;
  std::set<std::stop_source*> wakers_;
};

}  // namespace kwVpnClient
