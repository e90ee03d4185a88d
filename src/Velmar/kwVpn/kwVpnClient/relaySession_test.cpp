// The tunnel session with the real TCP direct-out relay behind it: a flood of
// segments both ways never locks the session task and the relay's loop against
// each other.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "Velmar/kwVpn/kwVpnClient/tunnelTestRig.h"
#include "Velmar/kwVpn/kwVpnPacket/relayTestSegments.h"
#include "Velmar/kwVpn/kwVpnPacket/tcpDirectOutMethodObject.h"

namespace kwVpnClient {
namespace {

using namespace std::chrono_literals;
using testing::Ip4Packet;
using testing::kChinaAddr;
using testing::LogCapture;
using testing::TunnelRig;
using testing::WaitUntil;

// Remote servers that have nothing to say until the test opens them, and then
// always more: every read returns a block at once. They take whatever is
// written to them.
struct FirehoseDialer {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> networks;
  size_t written = 0;
  size_t dials = 0;

  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  size_t Written() {
    std::lock_guard lock(mu);
    return written;
  }
  size_t Dials() {
    std::lock_guard lock(mu);
    return dials;
  }
};

class FirehoseConn : public zulNet::Conn {
 public:
  explicit FirehoseConn(std::shared_ptr<FirehoseDialer> d) : d_(std::move(d)) {}
  zulErr::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lock(d_->mu);
    d_->cv.wait(lock, [&] { return closed_ || d_->open; });
    if (closed_) return zulErr::Fail("read tcp: use of closed network connection");
    size_t n = std::min<size_t>(buf.size(), 200);
    std::fill_n(buf.begin(), n, uint8_t{'r'});
    return n;
  }
  zulErr::Result<size_t> Write(std::span<const uint8_t> buf) override {
    std::lock_guard lock(d_->mu);
    if (closed_) return zulErr::Fail("write tcp: use of closed network connection");
    d_->written += buf.size();
    return buf.size();
  }
  zulErr::Status Close() override {
    std::lock_guard lock(d_->mu);
    closed_ = true;
    d_->cv.notify_all();
    return {};
  }
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "1.2.3.4:443"; }
  zulErr::Status SetDeadline(zulNet::Deadline) override { return {}; }
  zulErr::Status SetReadDeadline(zulNet::Deadline) override { return {}; }
  zulErr::Status SetWriteDeadline(zulNet::Deadline) override { return {}; }

 private:
  std::shared_ptr<FirehoseDialer> d_;
  bool closed_ = false;  // under d_->mu
};

// A device whose writes are slow, and wait while the test holds them.
class HeldWriteDevice : public kwVpnTesting::PacketDeviceFake {
 public:
  zulErr::Result<size_t> Write(std::span<const uint8_t> packet) override {
    {
      std::unique_lock lock(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
      --waiting_;
    }
    // A write takes a while, so the device reader has the next packet ready
    // whenever the session task looks for one.
    auto until = std::chrono::steady_clock::now() + 50us;
    while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return kwVpnTesting::PacketDeviceFake::Write(packet);
  }
  void Hold(bool h) {
    std::lock_guard lock(mu_);
    held_ = h;
    cv_.notify_all();
  }
  bool WaitWriterHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return waiting_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int waiting_ = 0;
};

// A segment of a local application at 172.21.0.1:srcPort to port 443 of an
// address in China.
std::vector<uint8_t> localSegment(uint16_t srcPort, uint32_t seq, bool syn,
                                  std::span<const uint8_t> body = {}) {
  return kwVpnPacket::test::LocalSegment({{172, 21, 0, 1}, srcPort, kChinaAddr, 443}, seq, 0,
                                         syn ? kwVpnPacket::kTcpSyn : 0, body);
}

// Runs f on a task of its own; false when it has not returned within `limit`
// (the task is then left behind).
bool returnsWithin(std::function<void()> f, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  std::thread([f = std::move(f), done] {
    f();
    done->set_value();
  }).detach();
  return fut.wait_for(limit) == std::future_status::ready;
}

TEST(SessionWithRealRelay, FloodBothWaysNeverLocksTheSessionAndTheRelay) {
  LogCapture logs;
  auto dialer = std::make_shared<FirehoseDialer>();
  zulTask::TaskGroup readers;  // after the rig is gone, its relay's readers are waited for
  TunnelRig rig;
  SessionOptions o;
  o.clock = &rig.clock;
  o.countryOf = [](std::span<const uint8_t, 4> ip) -> std::string {
    return std::equal(ip.begin(), ip.end(), kChinaAddr.begin()) ? "CN" : "";
  };
  o.runRelay = [dialer, &readers](zulNet::Dialer) {
    return kwVpnPacket::RunTcpDirectOutMethod(
        [dialer](std::string_view network, std::string_view) -> zulErr::Result<zulNet::ConnPtr> {
          {
            std::lock_guard lock(dialer->mu);
            dialer->networks.emplace_back(network);
            ++dialer->dials;
          }
          return std::make_shared<FirehoseConn>(dialer);
        },
        readers);
  };
  rig.vpn = std::make_unique<client>(o);
  auto req = rig.Request();
  req.IsAndroidChinaNotToVPN = true;
  std::shared_ptr<HeldWriteDevice> dev;
  req.EstablishTun = [&](int) -> zulErr::Result<zulNet::PacketDevicePtr> {
    dev = std::make_shared<HeldWriteDevice>();
    return dev;
  };
  rig.vpn->connect(req);
  ASSERT_EQ(rig.vpn->getCurrentStatus().String(), "Connected");

  // Many flows open: a SYN/ACK each, and a dial to a remote server.
  constexpr uint16_t kFlows = 1500;
  for (uint16_t i = 0; i < kFlows; ++i) dev->Inject(localSegment(20000 + i, 1000, true));
  // Bounds for a lock-up, not for speed: 1500 flows under ThreadSanitizer on
  // a busy machine take tens of seconds.
  ASSERT_TRUE(dev->WaitWritten(kFlows, 90s));
  ASSERT_TRUE(WaitUntil([&] { return dialer->Dials() == kFlows; }, 90s));
  // The device gets busy: the session task waits in a write (the SYN/ACK of
  // one more flow), while every flow sends a block and every remote server
  // starts to send. The relay meanwhile has more segments for the device
  // than the session's queue holds.
  dev->Hold(true);
  dev->Inject(localSegment(20000 + kFlows, 1000, true));
  ASSERT_TRUE(dev->WaitWriterHeld());
  const std::vector<uint8_t> body(100, 'l');
  for (uint16_t i = 0; i < kFlows; ++i) dev->Inject(localSegment(20000 + i, 1001, false, body));
  dialer->Open();
  EXPECT_TRUE(WaitUntil([&] { return logs.Count("error", "tun write queue full") >= 1; }, 90s))
      << "the relay's segments never filled the session's queue; device writes "
      << dev->WrittenCount() << ", bytes at the remote servers " << dialer->Written();
  dev->Hold(false);
  // Traffic that does not go to the relay gets through once the flood is in.
  auto icmp = Ip4Packet(1, {8, 8, 8, 8}, 0);
  dev->Inject(icmp);

  if (!dev->WaitDrained(90s) || !TunnelRig::WaitData(*rig.out, icmp)) {
    // The session task and the relay's loop wait on each other: nothing here
    // can end, so the test ends the program rather than hang.
    std::fprintf(stderr, "the session stopped moving packets during the relay flood\n");
    std::_Exit(1);
  }
  // Every local block reached its remote server.
  EXPECT_TRUE(WaitUntil([&] { return dialer->Written() == size_t{kFlows} * body.size(); }, 90s))
      << dialer->Written();
  {
    std::lock_guard lock(dialer->mu);
    EXPECT_EQ(dialer->networks.at(0), "tcp");
  }
  EXPECT_GT(dev->WrittenCount(), uint64_t{kFlows} * 2)
      << "segments of the relay reached the device";

  if (!returnsWithin([&] { rig.vpn->disConnect(); }, 10s)) {
    std::fprintf(stderr, "disconnect during the relay flood did not return\n");
    std::_Exit(1);
  }
  EXPECT_EQ(rig.vpn->getCurrentStatus().String(), "DisConnected");
}

}  // namespace
}  // namespace kwVpnClient
