// The TCP direct-out relay against the kernel's TCP stack, with real sockets on
// both ends. Needs root.
//
// Two fresh, unnamed network namespaces (unshare), made by the test's threads:
//   - the far side: 10.9.1.1 on its loopback device, where the server listens;
//     the relay's tasks live here, so its outgoing connections reach the server
//     over loopback;
//   - the near side: the product's tunnel device holding 10.9.0.2/16, so a
//     client socket there that connects to 10.9.1.1 sends its SYN into it.
// A pump reads the device and hands every IPv4 TCP packet to the relay; the
// relay's segments are written back into the device. The namespaces go away
// with their threads and descriptors, also when an assertion fails.
//
// PALLOWIN_RELAY_BENCH_MB (default 10) sets the size of each one-way transfer
// of the throughput case, which prints its figures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Velmar/kwVpn/kwVpnPacket/packetIp.h"
#include "Velmar/kwVpn/kwVpnPacket/tcpDirectOutMethodObject.h"
#include "zul/zulNet/tcpDial.h"
#include "zul/zulNet/zulTapTun/taptun.h"
#include "zul/zulSys/zulSys.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kServerIp[4] = {10, 9, 1, 1};
constexpr uint8_t kClientIp[4] = {10, 9, 0, 2};
constexpr int kSocketTimeoutSec = 30;  // bound of every blocking socket call

using Fd = zulSys::UniqueFd;

std::string sysError(const char* what) {
  return std::string(what) + ": " + zulSys::SystemErrorText(errno);
}

sockaddr_in sockAddr(const uint8_t ip[4], uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  std::memcpy(&a.sin_addr, ip, 4);
  return a;
}

void boundTimeouts(int fd) {
  timeval tv{kSocketTimeoutSec, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Sets an interface's address and mask and brings it up, in the calling
// thread's namespace. Empty on success.
std::string configure(const char* name, const uint8_t ip[4], const uint8_t mask[4]) {
  Fd ctl(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!ctl) return sysError("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (ip) {
    sockaddr_in a = sockAddr(ip, 0);
    std::memcpy(&ifr.ifr_addr, &a, sizeof a);
    if (::ioctl(ctl.get(), SIOCSIFADDR, &ifr) < 0) return sysError("SIOCSIFADDR");
    a = sockAddr(mask, 0);
    std::memcpy(&ifr.ifr_addr, &a, sizeof a);
    if (::ioctl(ctl.get(), SIOCSIFNETMASK, &ifr) < 0) return sysError("SIOCSIFNETMASK");
  }
  if (::ioctl(ctl.get(), SIOCGIFFLAGS, &ifr) < 0) return sysError("SIOCGIFFLAGS");
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (::ioctl(ctl.get(), SIOCSIFFLAGS, &ifr) < 0) return sysError("SIOCSIFFLAGS");
  return {};
}

// The same byte stream on both ends of a check: a 64-bit xorshift per stream.
class pattern {
 public:
  explicit pattern(uint64_t seed) : s_(seed | 1) {}
  void fill(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (left_ == 0) {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 7;
        s_ ^= s_ << 17;
        word_ = s_;
        left_ = 8;
      }
      p[i] = static_cast<uint8_t>(word_);
      word_ >>= 8;
      --left_;
    }
  }

 private:
  uint64_t s_, word_ = 0;
  int left_ = 0;
};

// Sends `total` bytes of the stream `seed`; empty on success.
std::string sendStream(int fd, uint64_t seed, size_t total) {
  pattern p(seed);
  Bytes buf(65536);
  size_t sent = 0;
  while (sent < total) {
    size_t n = std::min(buf.size(), total - sent);
    p.fill(buf.data(), n);
    size_t off = 0;
    while (off < n) {
      ssize_t w = ::send(fd, buf.data() + off, n - off, MSG_NOSIGNAL);
      if (w <= 0) return sysError("send") + " after " + std::to_string(sent + off);
      off += static_cast<size_t>(w);
    }
    sent += n;
  }
  return {};
}

// Receives exactly `total` bytes and compares them with the stream `seed`;
// empty when they all match.
std::string recvStream(int fd, uint64_t seed, size_t total) {
  pattern p(seed);
  Bytes buf(65536), want(65536);
  size_t got = 0;
  while (got < total) {
    ssize_t r = ::recv(fd, buf.data(), std::min(buf.size(), total - got), 0);
    if (r < 0) return sysError("recv") + " after " + std::to_string(got);
    if (r == 0) return "end of stream after " + std::to_string(got);
    p.fill(want.data(), static_cast<size_t>(r));
    if (std::memcmp(buf.data(), want.data(), static_cast<size_t>(r)) != 0)
      return "bytes differ in block at " + std::to_string(got);
    got += static_cast<size_t>(r);
  }
  return {};
}

// Both namespaces, the TUN pump and the relay. Start() runs on the far side's
// thread; Near() runs a function on a thread in the near side.
class World {
 public:
  ~World() { Stop(); }

  // Far side: 10.9.1.1 on loopback, a listener, the relay. Empty on success.
  std::string StartFar() {
    const uint8_t lo[4] = {127, 0, 0, 1}, lomask[4] = {255, 0, 0, 0};
    if (auto e = configure("lo", lo, lomask); !e.empty()) return e;
    const uint8_t host[4] = {255, 255, 255, 255};
    if (auto e = configure("lo:1", kServerIp, host); !e.empty()) return e;
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at = sockAddr(kServerIp, 0);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
      return sysError("bind");
    if (::listen(listener_.get(), 8) != 0) return sysError("listen");
    socklen_t len = sizeof at;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    boundTimeouts(listener_.get());  // accept waits at most that long
    // Created here, the relay's tasks (and so its dials) are in this namespace.
    relay_ = kwVpnPacket::RunTcpDirectOutMethod(zulNet::NewTcpDialer(), readers_);
    relay_->SetWriteToTunCallback([this](Bytes b) {
      {
        std::lock_guard lock(mu_);
        if (record_) recorded_.push_back(b);
      }
      zulNet::PacketDevicePtr dev;
      {
        std::lock_guard lock(mu_);
        dev = dev_;
      }
      if (dev) {
        auto n = dev->Write(b);
        if (!n || *n != b.size()) writeFailures_++;
      }
    });
    return {};
  }

  // Near side (on the calling thread, which must be in a fresh namespace): the
  // TUN device and its pump. Empty on success.
  std::string StartNear() {
    zulTapTun::CreateIpv4TunContext ctx;
    ctx.SrcIp = zulNet::IP::V4(kClientIp[0], kClientIp[1], kClientIp[2], kClientIp[3]);
    ctx.DstIp = zulNet::IP::V4(10, 9, 0, 1);
    ctx.Mask = zulNet::IP::V4(255, 255, 0, 0);
    ctx.Mtu = 1500;
    if (auto st = zulTapTun::CreateIpv4Tun(ctx); !st) return st.error().Message();
    {
      std::lock_guard lock(mu_);
      dev_ = ctx.ReturnTun;
    }
    nearNs_ = Fd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!nearNs_) return sysError("open namespace");
    pump_ = std::thread([this, dev = ctx.ReturnTun] {
      Bytes buf(65536);
      while (!stop_) {
        auto n = dev->Read(buf);
        if (!n) return;                                              // closed
        if (*n < 40 || (buf[0] >> 4) != 4 || buf[9] != 6) continue;  // IPv4 TCP only
        relay_->ReadFromTun(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)));
      }
    });
    return {};
  }

  void Stop() {
    if (relay_) relay_->CloseFromTun();
    stop_ = true;
    zulNet::PacketDevicePtr dev;
    {
      std::lock_guard lock(mu_);
      dev = std::exchange(dev_, nullptr);
    }
    if (dev) (void)dev->Close();  // wakes the pump's read
    if (pump_.joinable()) pump_.join();
    relay_.reset();  // waits for the relay's loop
    readers_.Wait();
    nearNs_.reset();
    listener_.reset();
  }

  // A connected client socket in the near namespace (call on a near thread).
  Fd Connect(uint16_t port, std::string& error) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    boundTimeouts(s.get());
    sockaddr_in to = sockAddr(kServerIp, port);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      error = sysError("connect");
      return Fd();
    }
    return s;
  }
  Fd Accept(std::string& error) {
    Fd s(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!s) error = sysError("accept");
    boundTimeouts(s.get());
    return s;
  }

  // Moves the calling thread into the near namespace.
  bool EnterNear() { return ::setns(nearNs_.get(), CLONE_NEWNET) == 0; }

  uint16_t Port() const { return port_; }
  void Record() {
    std::lock_guard lock(mu_);
    record_ = true;
  }
  std::vector<Bytes> Recorded() {
    std::lock_guard lock(mu_);
    return recorded_;
  }
  int WriteFailures() const { return writeFailures_; }

 private:
  Fd listener_, nearNs_;
  zulNet::PacketDevicePtr dev_;  // under mu_
  uint16_t port_ = 0;
  zulTask::TaskGroup readers_;
  std::shared_ptr<kwVpnPacket::TunEventOnTunProcessor> relay_;
  std::thread pump_;
  std::atomic<bool> stop_{false};
  std::atomic<int> writeFailures_{0};
  std::mutex mu_;
  bool record_ = false;
  std::vector<Bytes> recorded_;
};

// Runs `body` on a thread in a fresh namespace (the far side) with the world
// started; `near` runs a function on a thread in the near side and waits for it.
using NearRunner = std::function<void(const std::function<void()>&)>;
void inNamespaces(const std::function<void(World&, const NearRunner&)>& body) {
  bool skipped = false;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skipped = errno == EPERM;
      if (!skipped) ADD_FAILURE() << sysError("unshare(CLONE_NEWNET)");
      return;
    }
    World world;
    if (auto e = world.StartFar(); !e.empty()) {
      ADD_FAILURE() << "far side: " << e;
      return;
    }
    bool nearOk = false;
    std::thread setup([&] {
      if (::unshare(CLONE_NEWNET) != 0) {
        ADD_FAILURE() << sysError("unshare(CLONE_NEWNET) near");
        return;
      }
      if (auto e = world.StartNear(); !e.empty()) {
        ADD_FAILURE() << "near side: " << e;
        return;
      }
      nearOk = true;
    });
    setup.join();
    if (!nearOk) return;
    NearRunner near = [&](const std::function<void()>& f) {
      std::thread n([&] {
        if (!world.EnterNear()) {
          ADD_FAILURE() << sysError("setns near");
          return;
        }
        f();
      });
      n.join();
    };
    body(world, near);
  });
  t.join();
  if (skipped) GTEST_SKIP() << "needs root for network namespaces";
}

size_t benchBytes() {
  const char* mb = std::getenv("PALLOWIN_RELAY_BENCH_MB");
  size_t n = mb ? std::strtoul(mb, nullptr, 10) : 0;
  return (n ? n : 10) << 20;
}

double mbPerSec(size_t bytes, std::chrono::steady_clock::duration d) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(d).count();
}

// 10 MB each way at the same time, both intact; the client's close ends the
// server's stream.
TEST(RelayNetns, TransferBothWaysArrivesIntact) {
  constexpr size_t kSize = 10 << 20;
  inNamespaces([&](World& w, const NearRunner& near) {
    std::string serverErr, clientErr;
    auto start = std::chrono::steady_clock::now();
    std::thread server([&] {
      Fd s = w.Accept(serverErr);
      if (!s) return;
      auto sending = std::async(std::launch::async, [&] { return sendStream(s.get(), 2, kSize); });
      serverErr = recvStream(s.get(), 1, kSize);
      auto sendErr = sending.get();
      if (serverErr.empty()) serverErr = sendErr;
      if (!serverErr.empty()) return;
      char c;
      ssize_t r = ::recv(s.get(), &c, 1, 0);
      if (r != 0) serverErr = "no end of stream after the client closed: " + sysError("recv");
    });
    near([&] {
      Fd c = w.Connect(w.Port(), clientErr);
      if (!c) return;
      auto sending = std::async(std::launch::async, [&] { return sendStream(c.get(), 1, kSize); });
      clientErr = recvStream(c.get(), 2, kSize);
      auto sendErr = sending.get();
      if (clientErr.empty()) clientErr = sendErr;
    });
    server.join();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(clientErr, "");
    EXPECT_EQ(serverErr, "");
    EXPECT_EQ(w.WriteFailures(), 0);
    std::printf("relay both ways: 2 x %zu MB in %.3f s\n", kSize >> 20,
                std::chrono::duration<double>(took).count());
  });
}

// The relay answers the SYN at once; the refused connect then resets the
// client's connection with the relay's next sequence number and nothing else.
TEST(RelayNetns, RefusedConnectResetsTheClient) {
  inNamespaces([&](World& w, const NearRunner& near) {
    // A port of the far side where nothing listens.
    Fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at = sockAddr(kServerIp, 0);
    ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t len = sizeof at;
    ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&at), &len);
    const uint16_t closedPort = ntohs(at.sin_port);
    w.Record();
    std::string err;
    near([&] {
      // The SYN/ACK completes the connect; the reset follows so closely that it
      // may already be there when connect returns, or else ends the read.
      Fd c = w.Connect(closedPort, err);
      if (!c) return;
      char b;
      if (::recv(c.get(), &b, 1, 0) < 0) err = sysError("recv");
    });
    EXPECT_TRUE(err.ends_with(zulSys::SystemErrorText(ECONNRESET))) << err;
    auto segs = w.Recorded();
    // The SYN/ACK and the reset; the client's ACK of the SYN/ACK, when it comes
    // after the reset, finds no connection and gets a reset of its own.
    ASSERT_GE(segs.size(), 2u);
    auto synAck = kwVpnPacket::NewIpPacketFromBuf(segs[0]);
    auto rst = kwVpnPacket::NewIpPacketFromBuf(segs[1]);
    ASSERT_TRUE(synAck && rst);
    EXPECT_TRUE(synAck->TcpHasSynFlag() && synAck->TcpHasAckFlag()) << synAck->String();
    EXPECT_TRUE(rst->CheckSumCorrect());
    EXPECT_EQ(rst->GetConnAddrTcpUdp(), synAck->GetConnAddrTcpUdp());
    EXPECT_EQ(rst->GetSrcAddrString(), "10.9.1.1:" + std::to_string(closedPort));
    EXPECT_TRUE(rst->TcpHasRstFlag() && !rst->TcpHasAckFlag() && !rst->TcpHasSynFlag() &&
                !rst->TcpHasFinFlag())
        << rst->String();
    EXPECT_EQ(rst->TcpGetSequenceNumber(), synAck->TcpGetSequenceNumber() + 1);
    EXPECT_EQ(rst->TcpGetAcknowledgmentNumber(), 0u);
    EXPECT_EQ(rst->TcpGetWindowSize(), 0);
  });
}

// One direction at a time on one connection, timed: the relay's throughput
// figures (PALLOWIN_RELAY_BENCH_MB each way).
TEST(RelayNetns, OneWayThroughput) {
  const size_t size = benchBytes();
  inNamespaces([&](World& w, const NearRunner& near) {
    std::string serverErr, clientErr;
    std::promise<void> upDone;
    auto upDoneF = upDone.get_future();
    std::chrono::steady_clock::duration up{}, down{};
    std::thread server([&] {
      Fd s = w.Accept(serverErr);
      if (!s) return;
      serverErr = recvStream(s.get(), 3, size);
      upDone.set_value();
      if (serverErr.empty()) serverErr = sendStream(s.get(), 4, size);
    });
    near([&] {
      Fd c = w.Connect(w.Port(), clientErr);
      if (!c) return;
      auto t0 = std::chrono::steady_clock::now();
      clientErr = sendStream(c.get(), 3, size);
      if (upDoneF.wait_for(std::chrono::seconds(kSocketTimeoutSec)) != std::future_status::ready)
        clientErr = "server did not finish receiving";
      auto t1 = std::chrono::steady_clock::now();
      up = t1 - t0;
      if (clientErr.empty()) clientErr = recvStream(c.get(), 4, size);
      down = std::chrono::steady_clock::now() - t1;
    });
    server.join();
    ASSERT_EQ(clientErr, "");
    ASSERT_EQ(serverErr, "");
    std::printf(
        "relay throughput (%zu MB each way): local->remote %.1f MB/s, remote->local %.1f MB/s\n",
        size >> 20, mbPerSec(size, up), mbPerSec(size, down));
  });
}

}  // namespace
