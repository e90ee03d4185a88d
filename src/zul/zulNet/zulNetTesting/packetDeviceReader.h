// Reads a packet device on a thread of its own into a queue, so that a test
// can wait for the next packet with a time limit while it writes to the same
// device from its own thread. Destroying the reader closes the device (which
// wakes the read) and joins the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "zul/zulNet/conn.h"

namespace zulNetTesting {

class PacketDeviceReader {
 public:
  using Bytes = std::vector<uint8_t>;

  explicit PacketDeviceReader(zulNet::PacketDevicePtr dev)
      : dev_(std::move(dev)), thread_([this] { run(); }) {}
  ~PacketDeviceReader() {
    (void)dev_->Close();
    thread_.join();
  }
  PacketDeviceReader(const PacketDeviceReader&) = delete;
  PacketDeviceReader& operator=(const PacketDeviceReader&) = delete;

  // The next packet that satisfies `want`; the packets before it are
  // dropped. nullopt when none comes within `limit` or the device failed.
  std::optional<Bytes> Next(const std::function<bool(const Bytes&)>& want,
                            std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mu_);
    for (;;) {
      while (!queue_.empty()) {
        Bytes p = std::move(queue_.front());
        queue_.pop_front();
        if (want(p)) return p;
      }
      if (ended_) return std::nullopt;
      if (cv_.wait_until(lock, end) == std::cv_status::timeout && queue_.empty()) {
        return std::nullopt;
      }
    }
  }

 private:
  void run() {
    Bytes buf(65536);
    for (;;) {
      auto n = dev_->Read(buf);
      std::lock_guard lock(mu_);
      if (!n) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      queue_.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      cv_.notify_all();
    }
  }

  zulNet::PacketDevicePtr dev_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> queue_;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace zulNetTesting
