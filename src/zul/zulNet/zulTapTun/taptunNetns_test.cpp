// The TUN device against the Linux kernel, each case in a fresh network
// namespace of its own (zulNetTesting/netns.h); `ip -j` is the oracle. Needs
// root.
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <numeric>
#include <optional>
#include <regex>
#include <thread>

#include "zul/zulNet/zulNetTesting/netns.h"
#include "zul/zulNet/zulNetTesting/packetDeviceReader.h"
#include "zul/zulNet/zulTapTun/taptun.h"
#include "zul/zulSys/UniqueHandle.h"

namespace zulTapTun {
namespace {

using namespace std::chrono_literals;
using zulNet::IP;
using zulNetTesting::IpJson;
using Bytes = std::vector<uint8_t>;

// The device's own address and its far end; packets the tests write come from kDst to kSrc.
const IP kSrc = IP::V4(172, 21, 0, 1);
const IP kDst = IP::V4(172, 21, 0, 2);

CreateIpv4TunContext tunnelRequest(IP src = kSrc, IP dst = kDst, int prefix = 30, int mtu = 1399) {
  CreateIpv4TunContext ctx;
  ctx.SrcIp = src;
  ctx.DstIp = dst;
  ctx.FirstIp = IP::V4(172, 21, 0, 0);
  ctx.DhcpServerIp = dst;
  ctx.Mask = zulNet::MustParseCIDR("0.0.0.0/" + std::to_string(prefix)).mask;
  ctx.Mtu = mtu;
  return ctx;
}

// The names of every device in the calling thread's namespace.
std::vector<std::string> deviceNames() {
  std::vector<std::string> names;
  // Each entry of the link list names its device under "ifname".
  for (const auto& l : IpJson({"link", "show"})) names.push_back(l["ifname"]);
  return names;
}

bool hasDevice(const std::string& name) {
  auto names = deviceNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Big-endian 16-bit words are summed, an odd last byte is padded with a zero low byte, carries are
// folded back until the sum fits 16 bits, and the result is inverted. For example, bytes 45 00 add
// 0x4500. A caller can pass `sum` to continue a partial sum.
uint16_t checksum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 packet from `src` to `dst` with the given protocol and body.
Bytes ipv4(const IP& src, const IP& dst, uint8_t proto, const Bytes& body) {
  // A 20-byte header without options. 0x45 is version 4 with a header length of 5 words, and the
  // TTL is 64. The checksum is computed while bytes 10 and 11 are still zero and then stored
  // big-endian. Both addresses are dereferenced through To4, so they must be IPv4.
  Bytes p(20);
  p[0] = 0x45;
  size_t total = 20 + body.size();
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[8] = 64;
  p[9] = proto;
  std::copy_n(src.To4()->Bytes(), 4, &p[12]);
  std::copy_n(dst.To4()->Bytes(), 4, &p[16]);
  uint16_t c = checksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

Bytes icmpEchoRequest(uint16_t id, const std::string& data) {
  // Type 8, code 0, identifier `id`, sequence 1. The checksum covers the whole message while its
  // own field is zero. The burst test reads the identifier back from bytes 24-25 of each reply (20
  // IP header bytes plus 4).
  Bytes b{8, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 1};
  b.insert(b.end(), data.begin(), data.end());
  uint16_t c = checksum(b.data(), b.size());
  b[2] = static_cast<uint8_t>(c >> 8);
  b[3] = static_cast<uint8_t>(c);
  return b;
}

// A UDP datagram without checksum (allowed over IPv4).
Bytes udp(uint16_t from, uint16_t to, const std::string& data) {
  // The length counts the 8-byte header plus the data; bytes 6-7, the checksum, stay zero.
  size_t len = 8 + data.size();
  Bytes b{static_cast<uint8_t>(from >> 8),
          static_cast<uint8_t>(from),
          static_cast<uint8_t>(to >> 8),
          static_cast<uint8_t>(to),
          static_cast<uint8_t>(len >> 8),
          static_cast<uint8_t>(len),
          0,
          0};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// The device is checked against the kernel's own view: the name pattern, the index, the MTU, the
// point-to-point flags, one IPv4 address with its peer and no IPv6, and the link route. The
// NetDevice record is checked next, then that Close removes the device and can be repeated.
TEST(LinuxTun, IsAnAddressedPointToPointDeviceThatGoesAwayOnClose) {
  PALLOWIN_IN_FRESH_NETNS([] {
    CreateIpv4TunContext ctx = tunnelRequest();
    auto st = CreateIpv4Tun(ctx);
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE(ctx.ReturnTun);
    const std::string name = ctx.ReturnDev.GetName();
    EXPECT_TRUE(std::regex_match(name, std::regex("pallowin[0-9]+"))) << name;

    auto links = IpJson({"addr", "show", "dev", name});
    ASSERT_EQ(links.size(), 1u);
    const auto& l = links[0];
    EXPECT_EQ(l["ifindex"], ctx.ReturnDev.GetIndex());
    EXPECT_EQ(l["mtu"], 1399);
    std::vector<std::string> flags = l["flags"];
    for (const char* f : {"POINTOPOINT", "UP", "NOARP"}) {
      EXPECT_NE(std::find(flags.begin(), flags.end(), f), flags.end()) << f;
    }
    // One IPv4 address with its far end, and no IPv6 at all.
    ASSERT_EQ(l["addr_info"].size(), 1u) << l.dump();
    const auto& a = l["addr_info"][0];
    EXPECT_EQ(a["family"], "inet");
    EXPECT_EQ(a["local"], "172.21.0.1");
    EXPECT_EQ(a["address"], "172.21.0.2");
    EXPECT_EQ(a["prefixlen"], 30);
    // The kernel routes the link's /30 into the device.
    auto routes = IpJson({"route", "show", "dev", name});
    ASSERT_EQ(routes.size(), 1u) << routes.dump();
    EXPECT_EQ(routes[0]["dst"], "172.21.0.0/30");

    // The device's record, as the route code sees it.
    EXPECT_EQ(ctx.ReturnDev.GetFirstIpv4IP(), kSrc);
    EXPECT_TRUE(ctx.ReturnDev.IsPointToPoint());
    ASSERT_EQ(ctx.ReturnDev.GetIpNetList().size(), 1u);
    EXPECT_EQ(ctx.ReturnDev.GetIpNetList()[0].String(), "172.21.0.1/30");

    // The device must be gone from the namespace right after Close returns.
    ASSERT_TRUE(ctx.ReturnTun->Close());
    EXPECT_FALSE(hasDevice(name)) << "the device outlived its Close";
    EXPECT_TRUE(ctx.ReturnTun->Close()) << "a second Close is no error";
  });
}

TEST(LinuxTun, TheKernelAnswersWhatIsWrittenAndItsAnswerIsRead) {
  PALLOWIN_IN_FRESH_NETNS([] {
    CreateIpv4TunContext ctx = tunnelRequest();
    ASSERT_TRUE(CreateIpv4Tun(ctx));
    auto dev = ctx.ReturnTun;
    // The reader starts before the write so that the reply is queued; its destructor closes dev
    // when the test ends.
    zulNetTesting::PacketDeviceReader reader(dev);  // reads on a thread of its own

    // An echo request from the far end: the kernel's reply comes out of the
    // device, one packet per Read.
    Bytes ping = ipv4(kDst, kSrc, 1, icmpEchoRequest(0x4242, "tunnel"));
    ASSERT_EQ(dev->Write(ping), ping.size());
    // The filter takes the first ICMP packet (protocol 1 at byte 9) of at least 28 bytes, a full
    // IP and ICMP header, and skips anything else the kernel sends first.
    auto reply = reader.Next([](const Bytes& p) { return p.size() >= 28 && p[9] == 1; });
    ASSERT_TRUE(reply) << "no echo reply";
    EXPECT_EQ(reply->size(), ping.size());
    // The reply swaps the addresses and carries type 0 at byte 20. Its length matches the request,
    // 20+8+6 = 34, with the six payload bytes last.
    EXPECT_EQ(IP::V4((*reply)[12], (*reply)[13], (*reply)[14], (*reply)[15]), kSrc);
    EXPECT_EQ(IP::V4((*reply)[16], (*reply)[17], (*reply)[18], (*reply)[19]), kDst);
    EXPECT_EQ((*reply)[20], 0) << "echo reply";
    EXPECT_EQ(std::string(reply->end() - 6, reply->end()), "tunnel");

    // A datagram to a socket of the namespace, and its answer back.
    zulSys::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // The socket is bound to the device's own address on the datagram's destination port 5300. A 5
    // s receive timeout makes a lost datagram fail the test instead of hanging it.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(5300);
    std::memcpy(&at.sin_addr, kSrc.To4()->Bytes(), 4);
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    timeval tv{5, 0};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Bytes dgram = ipv4(kDst, kSrc, 17, udp(40000, 5300, "question"));
    ASSERT_EQ(dev->Write(dgram), dgram.size());
    char got[64];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n =
        ::recvfrom(sock.get(), got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    // recvfrom returns -1 on failure or timeout; that becomes an empty string, so the assertion
    // fails on its text.
    ASSERT_EQ(std::string(got, n > 0 ? static_cast<size_t>(n) : 0), "question");
    ASSERT_EQ(::sendto(sock.get(), "answer", 6, 0, reinterpret_cast<sockaddr*>(&from), fromLen), 6);
    // The UDP payload starts at byte 28 (20 IP plus 8 UDP). The destination port at bytes 22-23
    // must be 40000, because the answer goes to the address that recvfrom reported.
    auto answer = reader.Next([](const Bytes& p) { return p.size() > 28 && p[9] == 17; });
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::string(answer->begin() + 28, answer->end()), "answer");
    EXPECT_EQ((*answer)[22] << 8 | (*answer)[23], 40000) << "to the datagram's source port";
  });
}

// A burst the kernel has queued is taken by as few batch reads as the
// buffers allow, in the order the kernel sent it.
TEST(LinuxTun, BatchReadsTakeWhatWaitsInOrder) {
  // There is no reader thread here: all 20 echo requests are written first, then the replies are
  // pulled directly with ReadMany.
  PALLOWIN_IN_FRESH_NETNS([] {
    CreateIpv4TunContext ctx = tunnelRequest();
    ASSERT_TRUE(CreateIpv4Tun(ctx));
    auto dev = ctx.ReturnTun;
    constexpr uint16_t kBurst = 20;
    for (uint16_t id = 1; id <= kBurst; ++id) {
      Bytes ping = ipv4(kDst, kSrc, 1, icmpEchoRequest(id, "burst"));
      ASSERT_EQ(dev->Write(ping), ping.size());
    }
    std::this_thread::sleep_for(100ms);  // every reply is queued on the device
    std::vector<uint16_t> ids;
    size_t reads = 0, largest = 0;
    while (ids.size() < kBurst && reads < 100) {
      // Each round offers 8 buffers of 2048 bytes. The loop reads bufs[k].size() as the k-th
      // packet's length, and it stops after 100 reads so that missing replies end the test.
      std::vector<Bytes> store(8, Bytes(2048));
      std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
      auto n = dev->ReadMany(bufs);
      ASSERT_TRUE(n) << n.error().Message();
      ASSERT_GE(*n, 1u);
      ++reads;
      largest = std::max(largest, *n);
      for (size_t k = 0; k < *n; ++k) {
        const auto& p = bufs[k];
        // Echo replies only (the kernel may add a packet of its own).
        if (p.size() >= 28 && p[9] == 1 && p[20] == 0) ids.push_back(uint16_t(p[24] << 8 | p[25]));
      }
    }
    // The identifiers must come back as 1..20 in order. With 20 replies waiting, at least one read
    // must fill all 8 buffers.
    std::vector<uint16_t> want(kBurst);
    std::iota(want.begin(), want.end(), uint16_t{1});
    EXPECT_EQ(ids, want);
    EXPECT_EQ(largest, 8u) << "a full batch when more than 8 wait";
  });
}

TEST(LinuxTun, CloseWakesABlockedReadAndEndsEveryLaterCall) {
  PALLOWIN_IN_FRESH_NETNS([] {
    CreateIpv4TunContext ctx = tunnelRequest();
    ASSERT_TRUE(CreateIpv4Tun(ctx));
    auto dev = ctx.ReturnTun;
    // A Read on another thread must still be blocked after 200 ms on the idle link; Close from
    // this thread must then end it well within 5 s.
    auto blocked = std::async(std::launch::async, [&] {
      Bytes buf(2048);
      return dev->Read(buf);  // nothing arrives on an idle link
    });
    EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout) << "Read did not block";
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(dev->Close());
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready) << "Close did not wake Read";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    auto r = blocked.get();
    ASSERT_FALSE(r);
    const std::string name = ctx.ReturnDev.GetName();
    // The woken Read and every later Read, Write and ReadMany fail with the operation and device
    // name followed by "bad file descriptor", the text that IsBadFileDescripter matches.
    EXPECT_EQ(r.error().Message(), "read " + name + ": bad file descriptor");
    EXPECT_TRUE(zulNet::IsBadFileDescripter(r.error())) << "the tunnel's test for a closed device";
    Bytes buf(64);
    EXPECT_EQ(dev->Read(buf).error().Message(), "read " + name + ": bad file descriptor");
    EXPECT_EQ(dev->Write(buf).error().Message(), "write " + name + ": bad file descriptor");
    std::vector<std::span<uint8_t>> bufs{buf};
    auto many = dev->ReadMany(bufs);
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().Message(), "read " + name + ": bad file descriptor");
    EXPECT_FALSE(hasDevice(name));
  });
}

TEST(LinuxTun, TwoDevicesLiveSideBySide) {
  PALLOWIN_IN_FRESH_NETNS([] {
    CreateIpv4TunContext a = tunnelRequest();
    // The second device is a /24 with MTU 1400. It must get its own name and index, keep its own
    // network in the record, and outlive the first one's Close.
    CreateIpv4TunContext b = tunnelRequest(IP::V4(10, 8, 0, 1), IP::V4(10, 8, 0, 2), 24, 1400);
    ASSERT_TRUE(CreateIpv4Tun(a));
    auto st = CreateIpv4Tun(b);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_NE(a.ReturnDev.GetName(), b.ReturnDev.GetName());
    EXPECT_NE(a.ReturnDev.GetIndex(), b.ReturnDev.GetIndex());
    EXPECT_EQ(b.ReturnDev.GetIpNetList()[0].String(), "10.8.0.1/24");
    (void)a.ReturnTun->Close();
    EXPECT_TRUE(hasDevice(b.ReturnDev.GetName())) << "closing one closed the other";
    (void)b.ReturnTun->Close();
  });
}

// Drops every effective capability of the calling thread (only this thread).
bool dropCapabilities() {
  // Version 3 capabilities use two data words, for capabilities 0-31 and 32-63, and pid 0 means
  // the calling thread. Only the effective sets are cleared.
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  data[0].effective = data[1].effective = 0;
  return ::syscall(SYS_capset, &hdr, data) == 0;
}

TEST(LinuxTun, FailuresNameTheirCauseAndLeaveNoDevice) {
  struct failCase {
    const char* name;
    CreateIpv4TunContext ctx;
    std::function<bool()> prepare;  // in the case's own namespace
    std::string text;               // the error starts with it
  };
  CreateIpv4TunContext noSrc = tunnelRequest();
  noSrc.SrcIp = IP();
  CreateIpv4TunContext badMask = tunnelRequest();
  badMask.Mask = IP::V4(255, 0, 255, 0);
  // The MTU error names a pallowin device, so it comes after a device exists, and the checks below
  // require that device to be gone. The driver case hides /dev/net behind an empty tmpfs in a
  // private mount namespace, and the rights case drops this thread's capabilities.
  const std::vector<failCase> cases = {
      {"no source address", noSrc, nullptr, "[CreateIpv4Tun] SrcIp is not an IPv4 address"},
      {"a mask that is no prefix", badMask, nullptr,
       "[CreateIpv4Tun] Mask is not an IPv4 prefix mask"},
      {"an MTU the device refuses", tunnelRequest(kSrc, kDst, 30, 70000), nullptr,
       "[CreateIpv4Tun] set mtu 70000 on pallowin"},
      {"no TUN driver", tunnelRequest(),
       [] {
         // A private mount namespace for this thread, /dev/net hidden in it.
         return ::unshare(CLONE_NEWNS) == 0 &&
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                ::mount("tmpfs", "/dev/net", "tmpfs", 0, nullptr) == 0;
       },
       "[CreateIpv4Tun] no TUN device: the kernel's TUN driver is missing (module tun): "
       "/dev/net/tun: No such file or directory (errno 2)"},
      {"no rights", tunnelRequest(), dropCapabilities,
       "[CreateIpv4Tun] can not create a TUN device, needs administrator rights (CAP_NET_ADMIN): "
       "TUNSETIFF: Operation not permitted (errno 1)"},
  };
  for (const failCase& c : cases) {
    PALLOWIN_IN_FRESH_NETNS([&] {
      if (c.prepare) {
        ASSERT_TRUE(c.prepare()) << c.name << ": " << std::strerror(errno);
      }
      CreateIpv4TunContext ctx = c.ctx;
      auto st = CreateIpv4Tun(ctx);
      ASSERT_FALSE(st) << c.name;
      // Only the start of the message is compared, so text added after the expected cause does not
      // fail the case.
      EXPECT_TRUE(st.error().Message().starts_with(c.text))
          << c.name << ": " << st.error().Message();
      EXPECT_FALSE(ctx.ReturnTun) << c.name;
      // No device whose name starts with pallowin may remain after a failure.
      for (const std::string& n : deviceNames()) EXPECT_FALSE(n.starts_with("pallowin")) << c.name;
      // The raising form must fail on the same request.
      EXPECT_THROW(MustCreateIpv4Tun(ctx), zulErr::Raised) << c.name;
    });
  }
}

}  // namespace
}  // namespace zulTapTun
