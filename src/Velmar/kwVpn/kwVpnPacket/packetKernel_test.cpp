// The packet builders and checksums against the Linux kernel: segments and
// datagrams written into a TUN device must be accepted by the kernel's own
// sockets, and what the kernel sends back must pass our checks.
//
// Each test runs on a thread of its own that moves into a fresh, unnamed
// network namespace (unshare), so the TUN device, its address and every socket
// exist only there; the namespace goes away with the thread's last descriptor,
// also when an assertion fails. Needs root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Velmar/kwVpn/kwVpnPacket/packetIp.h"
#include "Velmar/kwVpn/kwVpnPacket/packetTcp.h"
#include "Velmar/kwVpn/kwVpnPacket/packetUdp.h"
#include "zul/zulSys/zulSys.h"

namespace kwVpnPacket {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The device holds 10.77.0.1/24 (the kernel's side); our packets come from
// 10.77.0.2, a peer behind the device.
constexpr Ip4 kKernelIp{10, 77, 0, 1};
constexpr Ip4 kPeerIp{10, 77, 0, 2};

using Fd = zulSys::UniqueFd;

std::string sysError(const char* what) {
  return std::string(what) + ": " + zulSys::SystemErrorText(errno);
}

sockaddr_in sockAddr(const Ip4& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  std::memcpy(&a.sin_addr, ip.data(), 4);
  return a;
}

// A TUN device with its address, up, in the calling thread's namespace.
struct Tun {
  Fd fd;
  std::string error;

  static Tun Open() {
    Tun t;
    t.fd = Fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (!t.fd) return t.fail(sysError("open /dev/net/tun"));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "pwtun0", IFNAMSIZ - 1);
    if (::ioctl(t.fd.get(), TUNSETIFF, &ifr) < 0) return t.fail(sysError("TUNSETIFF"));
    Fd ctl(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!ctl) return t.fail(sysError("socket"));
    auto setAddr = [&](unsigned long req, const Ip4& ip) {
      sockaddr_in a = sockAddr(ip, 0);
      std::memcpy(&ifr.ifr_addr, &a, sizeof a);
      return ::ioctl(ctl.get(), req, &ifr) == 0;
    };
    if (!setAddr(SIOCSIFADDR, kKernelIp)) return t.fail(sysError("SIOCSIFADDR"));
    if (!setAddr(SIOCSIFNETMASK, Ip4{255, 255, 255, 0})) return t.fail(sysError("SIOCSIFNETMASK"));
    if (::ioctl(ctl.get(), SIOCGIFFLAGS, &ifr) < 0) return t.fail(sysError("SIOCGIFFLAGS"));
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (::ioctl(ctl.get(), SIOCSIFFLAGS, &ifr) < 0) return t.fail(sysError("SIOCSIFFLAGS"));
    return t;
  }

  Tun fail(std::string e) {
    error = std::move(e);
    return std::move(*this);
  }

  void Write(const IpPacket& p) {
    auto b = p.SerializeToBuf();
    ASSERT_EQ(::write(fd.get(), b.data(), b.size()), static_cast<ssize_t>(b.size()))
        << sysError("write tun");
  }

  // The next IPv4 packet of `proto` the kernel sends out of the device (others,
  // such as IPv6 router solicitations, are skipped); nothing after `limit`.
  std::optional<Bytes> ReadIpv4(uint8_t proto, std::chrono::milliseconds limit = 3s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd pfd{fd.get(), POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      Bytes buf(65536);
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n <= 0) continue;
      buf.resize(static_cast<size_t>(n));
      if (n >= 20 && (buf[0] >> 4) == 4 && buf[9] == proto) return buf;
    }
  }
};

// Runs `body` on a thread inside a new network namespace of its own.
void inFreshNamespace(const std::function<void()>& body) {
  bool skipped = false;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skipped = errno == EPERM;
      if (!skipped) ADD_FAILURE() << sysError("unshare(CLONE_NEWNET)");
      return;
    }
    body();
  });
  t.join();
  if (skipped) GTEST_SKIP() << "needs root for network namespaces";
}

bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1, static_cast<int>(limit.count())) == 1;
}

TEST(PacketKernel, TcpHandshakeAndDataWithTheKernel) {
  inFreshNamespace([] {
    Tun tun = Tun::Open();
    ASSERT_TRUE(tun.fd) << tun.error;
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener) << sysError("socket");
    sockaddr_in at = sockAddr(kKernelIp, 8080);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0)
        << sysError("bind");
    ASSERT_EQ(::listen(listener.get(), 4), 0) << sysError("listen");

    // Our SYN, from the peer's port 40000.
    const ConnAddrTcpUdp toKernel{kPeerIp, 40000, kKernelIp, 8080};
    const uint32_t isn = 0x12345678;
    NewTcpIpPacketRequest syn;
    syn.PeerAddr = toKernel;
    syn.SequenceNumber = isn;
    syn.SynFlag = true;
    syn.WindowSize = 65535;
    IpPacket synPacket = NewTcpIpPacket(syn);
    ASSERT_TRUE(synPacket.CheckSumCorrect());
    tun.Write(synPacket);

    // The kernel answers with a SYN/ACK: it accepted both our checksums.
    auto answer = tun.ReadIpv4(kProtoTCP);
    ASSERT_TRUE(answer) << "no SYN/ACK from the kernel";
    auto synAck = NewIpPacketFromBuf(*answer);
    ASSERT_TRUE(synAck) << synAck.error().Message();
    EXPECT_TRUE(synAck->CheckSumCorrect()) << synAck->String();
    EXPECT_EQ(synAck->GetConnAddrTcpUdp(), toKernel.RevertPeer());
    EXPECT_TRUE(synAck->TcpHasSynFlag());
    EXPECT_TRUE(synAck->TcpHasAckFlag());
    EXPECT_FALSE(synAck->TcpHasRstFlag());
    EXPECT_EQ(synAck->TcpGetAcknowledgmentNumber(), isn + 1);
    EXPECT_EQ(synAck->TcpGetBodyLen(), 0u);
    EXPECT_GE(synAck->TcpGetHeaderLen(), 20u);  // the kernel adds options (MSS, ...)
    EXPECT_GT(synAck->TcpGetWindowSize(), 0);
    EXPECT_EQ(synAck->TcpGetNextSequenceNumber(), synAck->TcpGetSequenceNumber() + 1);

    // Completing the handshake with a body of odd length: the kernel delivers
    // the bytes to the accepted socket.
    const std::string hello = "hello from the tunnel";  // 21 bytes
    NewTcpIpPacketRequest data;
    data.PeerAddr = toKernel;
    data.SequenceNumber = isn + 1;
    data.AcknowledgmentNumber = synAck->TcpGetNextSequenceNumber();
    data.AckFlag = true;
    data.WindowSize = 65535;
    data.Body = std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
    tun.Write(NewTcpIpPacket(data));

    ASSERT_TRUE(readable(listener.get(), 3000ms)) << "the kernel did not complete the handshake";
    Fd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted) << sysError("accept");
    ASSERT_TRUE(readable(accepted.get(), 3000ms)) << "no data delivered";
    char got[64] = {};
    ssize_t n = ::recv(accepted.get(), got, sizeof got, 0);
    EXPECT_EQ(std::string(got, n > 0 ? static_cast<size_t>(n) : 0), hello);

    // The kernel's acknowledgment of the data passes our checks too.
    std::optional<Bytes> ack;
    for (int i = 0; i < 5 && !ack; ++i) {
      auto seg = tun.ReadIpv4(kProtoTCP);
      ASSERT_TRUE(seg) << "no acknowledgment of the data";
      auto p = NewIpPacketFromBuf(*seg);
      ASSERT_TRUE(p);
      if (p->TcpGetAcknowledgmentNumber() == isn + 1 + hello.size()) ack = *seg;
    }
    ASSERT_TRUE(ack);
    auto ackPacket = NewIpPacketFromBuf(*ack);
    EXPECT_TRUE(ackPacket->CheckSumCorrect());
    EXPECT_TRUE(ackPacket->TcpHasAckFlag());
  });
}

TEST(PacketKernel, UdpDatagramsBothWays) {
  inFreshNamespace([] {
    Tun tun = Tun::Open();
    ASSERT_TRUE(tun.fd) << tun.error;
    Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(sock) << sysError("socket");
    sockaddr_in at = sockAddr(kKernelIp, 5353);
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0)
        << sysError("bind");
    const ConnAddrTcpUdp toKernel{kPeerIp, 40001, kKernelIp, 5353};
    const std::string body = "odd-sized body!";  // 15 bytes

    // A datagram whose UDP checksum is damaged is dropped by the kernel: the
    // checks below do test our checksum.
    IpPacket bad =
        NewUdpIpPacket(toKernel, std::span(reinterpret_cast<const uint8_t*>("x"), size_t{1}));
    bad.SerializeToBuf()[26] ^= 0xFF;
    ASSERT_FALSE(bad.CheckSumCorrect());
    tun.Write(bad);
    EXPECT_FALSE(readable(sock.get(), 200ms)) << "the kernel took a damaged datagram";

    IpPacket good = NewUdpIpPacket(
        toKernel, std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    ASSERT_TRUE(good.CheckSumCorrect());
    tun.Write(good);
    ASSERT_TRUE(readable(sock.get(), 3000ms)) << "the kernel did not deliver our datagram";
    char got[64] = {};
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n =
        ::recvfrom(sock.get(), got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    EXPECT_EQ(std::string(got, n > 0 ? static_cast<size_t>(n) : 0), body);
    EXPECT_EQ(ntohs(from.sin_port), 40001);
    EXPECT_EQ(std::memcmp(&from.sin_addr, kPeerIp.data(), 4), 0);

    // The kernel's answer, read from the device, passes our checks and parses.
    const std::string reply = "reply";
    ASSERT_EQ(::sendto(sock.get(), reply.data(), reply.size(), 0,
                       reinterpret_cast<sockaddr*>(&from), fromLen),
              static_cast<ssize_t>(reply.size()))
        << sysError("sendto");
    auto out = tun.ReadIpv4(kProtoUDP);
    ASSERT_TRUE(out) << "no datagram from the kernel";
    auto p = NewIpPacketFromBuf(*out);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_TRUE(p->CheckSumCorrect()) << p->String();
    EXPECT_EQ(p->GetConnAddrTcpUdp(), toKernel.RevertPeer());
    EXPECT_EQ(p->UdpGetLength(), 8 + reply.size());
    auto udpBody = p->GetUdpBody();
    EXPECT_EQ(std::string(udpBody.begin(), udpBody.end()), reply);
  });
}

}  // namespace
}  // namespace kwVpnPacket
