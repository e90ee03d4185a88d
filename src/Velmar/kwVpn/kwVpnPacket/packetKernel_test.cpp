// The packet builders and checksums against the Linux kernel: segments and
// datagrams written into the client's own tunnel device (zulTapTun) must be
// accepted by the kernel's own sockets, and what the kernel sends back must
// pass our checks.
//
// Each test runs on a thread of its own in a fresh, unnamed network namespace
// (zulNetTesting/netns.h), so the device, its address and every socket exist
// only there; the namespace goes away with the thread, also when an assertion
// fails. Needs root.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Velmar/kwVpn/kwVpnPacket/packetIp.h"
#include "Velmar/kwVpn/kwVpnPacket/packetTcp.h"
#include "Velmar/kwVpn/kwVpnPacket/packetUdp.h"
#include "zul/zulNet/zulNetTesting/netns.h"
#include "zul/zulNet/zulNetTesting/packetDeviceReader.h"
#include "zul/zulNet/zulTapTun/taptun.h"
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

// The product's tunnel device holding the kernel's address, with the peer as
// its far end, in the calling thread's namespace; its packets are read on a
// thread of their own.
struct Tun {
  zulNet::PacketDevicePtr dev;
  std::unique_ptr<zulNetTesting::PacketDeviceReader> reader;
  std::string error;

  static Tun Open() {
    zulTapTun::CreateIpv4TunContext ctx;
    ctx.SrcIp = zulNet::IP::V4(kKernelIp[0], kKernelIp[1], kKernelIp[2], kKernelIp[3]);
    ctx.DstIp = zulNet::IP::V4(kPeerIp[0], kPeerIp[1], kPeerIp[2], kPeerIp[3]);
    ctx.Mask = zulNet::IP::V4(255, 255, 255, 0);
    ctx.Mtu = 1500;
    Tun t;
    if (auto st = zulTapTun::CreateIpv4Tun(ctx); !st) {
      t.error = st.error().Message();
      return t;
    }
    t.dev = ctx.ReturnTun;
    t.reader = std::make_unique<zulNetTesting::PacketDeviceReader>(t.dev);
    return t;
  }

  void Write(const IpPacket& p) {
    auto b = p.SerializeToBuf();
    auto n = dev->Write(b);
    ASSERT_TRUE(n) << n.error().Message();
    ASSERT_EQ(*n, b.size());
  }

  // The next IPv4 packet of `proto` the kernel sends out of the device (others
  // are skipped); nothing after `limit`.
  std::optional<Bytes> ReadIpv4(uint8_t proto, std::chrono::milliseconds limit = 3s) {
    return reader->Next(
        [&](const Bytes& b) { return b.size() >= 20 && (b[0] >> 4) == 4 && b[9] == proto; }, limit);
  }
};

bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1, static_cast<int>(limit.count())) == 1;
}

TEST(PacketKernel, TcpHandshakeAndDataWithTheKernel) {
  PALLOWIN_IN_FRESH_NETNS([] {
    Tun tun = Tun::Open();
    ASSERT_TRUE(tun.dev) << tun.error;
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
  PALLOWIN_IN_FRESH_NETNS([] {
    Tun tun = Tun::Open();
    ASSERT_TRUE(tun.dev) << tun.error;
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
