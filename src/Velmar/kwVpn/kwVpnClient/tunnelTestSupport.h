// Test helpers of the tunnel client's tests: a clock that jumps to the next
// sleeper, a scripted datagram connection on that clock, a wrapper that puts
// the deadlines of real connections on it, one that makes them fail on demand,
// IPv4 packet builders, a log capture and a bounded wait for a call. Header-only, included by the
// *_test.cpp files only.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Velmar/kwVpn/kwVpnCommon/clock.h"
#include "Velmar/kwVpn/kwVpnTesting/testClock.h"
#include "zul/zulLog/zulLog.h"
#include "zul/zulNet/conn.h"
#include "zul/zulTesting/zulTesting.h"

namespace kwVpnClient::testing {

using namespace std::chrono_literals;
using kwVpnCommon::Clock;

// Limit of every real-time wait of the tunnel tests. A wait ends as soon as its
// condition holds, so the limit only bounds a failing case; it is generous
// because loaded CI machines and wine can hold a loopback round trip up for
// seconds.
inline constexpr std::chrono::milliseconds kWaitLimit = 20s;

using kwVpnTesting::TestClock;

// A datagram connection whose answers a test scripts. A read waits on the
// clock until its deadline and then fails with "... i/o timeout"; every write
// is recorded with the clock's time and may queue an answer.
class ScriptConn : public zulNet::Conn {
 public:
  using Responder = std::function<std::optional<std::vector<uint8_t>>(std::span<const uint8_t>)>;
  ScriptConn(Clock& clock, Responder responder) : clock_(clock), responder_(std::move(responder)) {}

  zulErr::Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      zulNet::Deadline deadline;
      {
        std::unique_lock lock(mu_);
        if (closed_) return zulErr::Fail(std::string(zulNet::kUseOfClosed));
        if (!answers_.empty()) {
          auto a = std::move(answers_.front());
          answers_.pop_front();
          size_t n = std::min(a.size(), buf.size());
          std::copy_n(a.begin(), n, buf.begin());
          return n;
        }
        deadline = readDeadline_;
        if (deadline == zulNet::kNoDeadline) {
          cv_.wait(lock, [&] { return closed_ || !answers_.empty(); });
          continue;
        }
      }
      if (clock_.Now() >= deadline ||
          (clock_.SleepUntil(deadline, closer_.get_token()) && clock_.Now() >= deadline)) {
        std::lock_guard lock(mu_);
        if (closed_) return zulErr::Fail(std::string(zulNet::kUseOfClosed));
        if (answers_.empty()) {
          return zulErr::Fail("read udp 127.0.0.1:1->127.0.0.1:2: " +
                              std::string(zulNet::kIoTimeout));
        }
      }
    }
  }
  zulErr::Result<size_t> Write(std::span<const uint8_t> buf) override {
    std::optional<std::vector<uint8_t>> answer;
    {
      std::lock_guard lock(mu_);
      if (closed_) return zulErr::Fail(std::string(zulNet::kUseOfClosed));
      writes.push_back({clock_.Now(), std::vector<uint8_t>(buf.begin(), buf.end())});
    }
    if (responder_) answer = responder_(buf);
    if (answer) {
      std::lock_guard lock(mu_);
      answers_.push_back(std::move(*answer));
      cv_.notify_all();
    }
    return buf.size();
  }
  zulErr::Status Close() override {
    {
      std::lock_guard lock(mu_);
      if (!closed_) ++closeCount;
      closed_ = true;
      cv_.notify_all();
    }
    closer_.request_stop();
    return {};
  }
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:2"; }
  zulErr::Status SetDeadline(zulNet::Deadline t) override { return SetReadDeadline(t); }
  zulErr::Status SetReadDeadline(zulNet::Deadline t) override {
    std::lock_guard lock(mu_);
    readDeadline_ = t;
    deadlines.push_back(t);
    return {};
  }
  zulErr::Status SetWriteDeadline(zulNet::Deadline) override { return {}; }

  struct write {
    Clock::time_point at;
    std::vector<uint8_t> bytes;
  };
  // Read by the test after the link is done with the connection.
  std::vector<write> writes;
  std::vector<zulNet::Deadline> deadlines;
  int closeCount = 0;

  std::vector<write> Writes() {
    std::lock_guard lock(mu_);
    return writes;
  }

 private:
  Clock& clock_;
  Responder responder_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> answers_;
  zulNet::Deadline readDeadline_{};
  bool closed_ = false;
  std::stop_source closer_;
};

// A real connection whose read deadlines, given on `clock`, are turned into
// real deadlines of the same distance (so a moved clock never makes a real
// socket time out at once).
class ClockDeadlineConn : public zulNet::Conn {
 public:
  ClockDeadlineConn(zulNet::ConnPtr inner, Clock& clock)
      : inner_(std::move(inner)), clock_(clock) {}
  zulErr::Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  zulErr::Result<size_t> Write(std::span<const uint8_t> buf) override { return inner_->Write(buf); }
  zulErr::Status Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  zulErr::Status SetDeadline(zulNet::Deadline t) override { return SetReadDeadline(t); }
  zulErr::Status SetReadDeadline(zulNet::Deadline t) override {
    if (t == zulNet::kNoDeadline) return inner_->SetReadDeadline(t);
    auto left = std::max<Clock::duration>(t - clock_.Now(), Clock::duration::zero());
    return inner_->SetReadDeadline(std::chrono::steady_clock::now() + left);
  }
  zulErr::Status SetWriteDeadline(zulNet::Deadline t) override {
    return inner_->SetWriteDeadline(t);
  }

 private:
  zulNet::ConnPtr inner_;
  Clock& clock_;
};

// A connection whose reads or writes fail on demand (a link whose socket
// breaks while it is up); otherwise the inner connection's.
class FailableConn : public zulNet::Conn {
 public:
  explicit FailableConn(zulNet::ConnPtr inner) : inner_(std::move(inner)) {}
  // Every later write fails with `text`.
  void FailWrites(std::string text) {
    std::lock_guard lock(mu_);
    writeFail_ = std::move(text);
  }
  // The read that returns next (one already waiting included) fails with
  // `text`; the datagram it took is lost.
  void FailNextRead(std::string text) {
    std::lock_guard lock(mu_);
    readFail_ = std::move(text);
  }
  zulErr::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto r = inner_->Read(buf);
    std::lock_guard lock(mu_);
    if (!readFail_) return r;
    std::string text = std::move(*readFail_);
    readFail_.reset();
    return zulErr::Fail(std::move(text));
  }
  zulErr::Result<size_t> Write(std::span<const uint8_t> buf) override {
    {
      std::lock_guard lock(mu_);
      if (writeFail_) return zulErr::Fail(*writeFail_);
    }
    return inner_->Write(buf);
  }
  zulErr::Status Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  zulErr::Status SetDeadline(zulNet::Deadline t) override { return inner_->SetDeadline(t); }
  zulErr::Status SetReadDeadline(zulNet::Deadline t) override { return inner_->SetReadDeadline(t); }
  zulErr::Status SetWriteDeadline(zulNet::Deadline t) override {
    return inner_->SetWriteDeadline(t);
  }

 private:
  zulNet::ConnPtr inner_;
  std::mutex mu_;
  std::optional<std::string> writeFail_;
  std::optional<std::string> readFail_;
};

inline zulNet::Dialer ClockDeadlineDialer(zulNet::Dialer inner, Clock& clock) {
  return [inner = std::move(inner), &clock](
             std::string_view network, std::string_view addr) -> zulErr::Result<zulNet::ConnPtr> {
    auto c = inner(network, addr);
    if (!c) return c;
    return std::make_shared<ClockDeadlineConn>(*c, clock);
  };
}

// An IPv4 packet of protocol `proto` (6 TCP, 17 UDP, 1 ICMP) to dst:port from
// 172.21.0.1:40000, with `body` behind a minimal transport header.
inline std::vector<uint8_t> Ip4Packet(uint8_t proto, std::array<uint8_t, 4> dst, uint16_t port,
                                      std::span<const uint8_t> body = {}) {
  size_t th = proto == 6 ? 20 : 8;
  std::vector<uint8_t> p(20 + th + body.size(), 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = proto;
  p[12] = 172, p[13] = 21, p[14] = 0, p[15] = 1;
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  p[20] = 40000 >> 8, p[21] = 40000 & 255;
  p[22] = static_cast<uint8_t>(port >> 8), p[23] = static_cast<uint8_t>(port);
  if (proto == 6) p[32] = 5 << 4;
  if (proto == 17) {
    size_t ul = 8 + body.size();
    p[24] = static_cast<uint8_t>(ul >> 8), p[25] = static_cast<uint8_t>(ul);
  }
  std::copy(body.begin(), body.end(), p.begin() + 20 + th);
  return p;
}

using zulTesting::LogCapture;
using zulTesting::WaitUntil;

// Runs a call on a task of its own; the test then waits for its return with a
// bound. A call that does not return is deadlocked with the tunnel's tasks, and
// no clean-up can run after it (it would wait for the same locks), so the
// failure ends the test program at once instead of hanging the run.
class BoundedCall {
 public:
  explicit BoundedCall(std::function<void()> f)
      : done_(std::make_shared<std::promise<void>>()),
        fut_(done_->get_future()),
        task_([f = std::move(f), done = done_] {
          f();
          done->set_value();
        }) {}
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;
  ~BoundedCall() { MustReturn("a call"); }

  bool Returned() {
    return fut_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }
  void MustReturn(const std::string& what, std::chrono::milliseconds limit = kWaitLimit) {
    if (!task_.joinable()) return;
    if (fut_.wait_for(limit) != std::future_status::ready) {
      std::fprintf(stderr, "FAILED: %s did not return within %lld ms: deadlock\n", what.c_str(),
                   static_cast<long long>(limit.count()));
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(1);
    }
    task_.join();
  }

 private:
  std::shared_ptr<std::promise<void>> done_;
  std::future<void> fut_;
  std::thread task_;
};

}  // namespace kwVpnClient::testing
