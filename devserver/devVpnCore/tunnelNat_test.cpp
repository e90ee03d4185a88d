#include "devserver/devVpnCore/tunnelNat.h"

#include <gtest/gtest.h>

#include <set>

#include "Velmar/kwVpn/kwVpnPacket/packetTcp.h"
#include "Velmar/kwVpn/kwVpnPacket/packetUdp.h"

namespace devVpnCore {
namespace {

using Bytes = std::vector<uint8_t>;
using kwVpnPacket::Ip4String;

Bytes bytesOf(const kwVpnPacket::IpPacket& p) {
  auto b = p.SerializeToBuf();
  return Bytes(b.begin(), b.end());
}

TEST(AddressPool, HandsOutEveryHostButTheReservedOnesOldestFreeFirst) {
  auto pool = AddressPool::Make({{172, 21, 0, 0}, 29, {172, 21, 0, 2}}).value();
  // .0 network, .1 the clients' own address, .2 the server, .7 broadcast.
  std::vector<std::string> got;
  while (auto i = pool.Take()) got.push_back(Ip4String(pool.Address(*i)));
  EXPECT_EQ(got,
            (std::vector<std::string>{"172.21.0.3", "172.21.0.4", "172.21.0.5", "172.21.0.6"}));
  pool.Give(*pool.IndexOf(Ip4{172, 21, 0, 4}));
  pool.Give(*pool.IndexOf(Ip4{172, 21, 0, 3}));
  EXPECT_EQ(Ip4String(pool.Address(*pool.Take())), "172.21.0.4");
  EXPECT_FALSE(pool.IndexOf(Ip4{172, 21, 0, 8}));
  EXPECT_FALSE(pool.IndexOf(Ip4{10, 0, 0, 1}));
  EXPECT_TRUE(pool.Contains(Ip4{172, 21, 0, 2}));

  auto big = AddressPool::Make({}).value();  // 172.21.0.0/16
  EXPECT_EQ(big.Free(), 65536u - 4);

  EXPECT_FALSE(AddressPool::Make({{172, 21, 0, 0}, 30, {172, 21, 0, 2}}));
  EXPECT_FALSE(AddressPool::Make({{172, 21, 0, 0}, 15, {172, 21, 0, 2}}));
  EXPECT_FALSE(AddressPool::Make({{172, 22, 0, 0}, 16, {172, 21, 0, 2}}));
}

// A flow through the rewrite and back: the device sees the session's address,
// the client its own, and every checksum stays right on the way.
TEST(TunnelNat, RewritesTheClientAddressBothWays) {
  const Ip4 session{172, 21, 3, 9};
  const Ip4 web{93, 184, 216, 34};
  const uint8_t body[] = {'h', 'i', '!'};
  struct Case {
    const char* name;
    Bytes out;   // client -> web
    Bytes back;  // web -> session
  } cases[] = {
      {"udp", bytesOf(kwVpnPacket::NewUdpIpPacket({kwVpnCommon::ClientIp, 5353, web, 53}, body)),
       bytesOf(kwVpnPacket::NewUdpIpPacket({web, 53, session, 5353}, body))},
      {"tcp",
       bytesOf(kwVpnPacket::NewTcpIpPacket(
           {.PeerAddr = {kwVpnCommon::ClientIp, 40000, web, 80}, .SynFlag = true, .Body = body})),
       bytesOf(kwVpnPacket::NewTcpIpPacket({.PeerAddr = {web, 80, session, 40000},
                                            .AckFlag = true,
                                            .SynFlag = true,
                                            .Body = body}))},
  };
  for (auto& c : cases) {
    auto out = kwVpnPacket::NewIpPacketFromBuf(c.out).value();
    RewriteToDevice(out, session);
    EXPECT_EQ(Ip4String(out.GetSrcIp()), "172.21.3.9") << c.name;
    EXPECT_EQ(Ip4String(out.GetDstIp()), "93.184.216.34") << c.name;
    EXPECT_TRUE(out.CheckSumCorrect()) << c.name;

    auto back = kwVpnPacket::NewIpPacketFromBuf(c.back).value();
    RewriteToClient(back);
    EXPECT_EQ(Ip4String(back.GetDstIp()), "172.21.0.1") << c.name;
    EXPECT_EQ(Ip4String(back.GetSrcIp()), "93.184.216.34") << c.name;
    EXPECT_TRUE(back.CheckSumCorrect()) << c.name;
  }
}

// ICMP "destination unreachable" quoting a packet: the quoted header names the
// client's flow as the client (or the far end) knows it after the rewrite.
TEST(TunnelNat, IcmpErrorsQuoteTheRewrittenAddress) {
  const Ip4 session{172, 21, 3, 9};
  const Ip4 router{10, 200, 0, 1};
  const Ip4 web{93, 184, 216, 34};
  const uint8_t body[] = {1, 2, 3, 4};
  // quotes[i]: an ICMP error from `from` to `to` quoting `quoted`'s first 28 bytes.
  auto icmpError = [](Ip4 from, Ip4 to, const Bytes& quoted) {
    Bytes b(20 + 8 + 28, 0);
    b[0] = 0x45;
    b[2] = 0, b[3] = uint8_t(b.size());
    b[8] = 64;
    b[9] = kwVpnPacket::kProtoICMP;
    std::copy(from.begin(), from.end(), b.begin() + 12);
    std::copy(to.begin(), to.end(), b.begin() + 16);
    b[20] = 3;  // destination unreachable
    b[21] = 4;  // fragmentation needed
    std::copy_n(quoted.begin(), 28, b.begin() + 28);
    auto p = kwVpnPacket::NewIpPacketFromBuf(b).value();
    p.RecomputeCheckSum();
    uint16_t s = kwVpnPacket::InternetChecksum(std::span(b).subspan(20), 2);
    b[22] = uint8_t(s >> 8), b[23] = uint8_t(s);
    return b;
  };
  auto icmpOk = [](const Bytes& b) {
    return kwVpnPacket::InternetChecksum(std::span(b).subspan(20), 2) ==
           uint16_t(b[22] << 8 | b[23]);
  };
  auto quotedHeaderOk = [](const Bytes& b) {
    return kwVpnPacket::InternetChecksum(std::span(b).subspan(28, 20), 10) ==
           uint16_t(b[38] << 8 | b[39]);
  };

  // Towards the client: a router on the way complains about what the session sent.
  Bytes sent = bytesOf(kwVpnPacket::NewUdpIpPacket({session, 5000, web, 53}, body));
  Bytes back = icmpError(router, session, sent);
  auto p = kwVpnPacket::NewIpPacketFromBuf(back).value();
  RewriteToClient(p);
  EXPECT_EQ(Ip4String(p.GetDstIp()), "172.21.0.1");
  EXPECT_EQ(Ip4String(std::span(back).subspan(28 + 12, 4)), "172.21.0.1");
  EXPECT_EQ(Ip4String(std::span(back).subspan(28 + 16, 4)), "93.184.216.34");
  EXPECT_TRUE(icmpOk(back));
  EXPECT_TRUE(quotedHeaderOk(back));
  EXPECT_TRUE(p.CheckSumCorrect());

  // From the client: it complains about a packet that reached it.
  Bytes got = bytesOf(kwVpnPacket::NewUdpIpPacket({web, 53, kwVpnCommon::ClientIp, 5000}, body));
  Bytes out = icmpError(kwVpnCommon::ClientIp, web, got);
  auto q = kwVpnPacket::NewIpPacketFromBuf(out).value();
  RewriteToDevice(q, session);
  EXPECT_EQ(Ip4String(q.GetSrcIp()), "172.21.3.9");
  EXPECT_EQ(Ip4String(std::span(out).subspan(28 + 16, 4)), "172.21.3.9");
  EXPECT_TRUE(icmpOk(out));
  EXPECT_TRUE(quotedHeaderOk(out));

  // An echo request is no error: its payload is left alone, whatever it holds.
  Bytes echo = icmpError(kwVpnCommon::ClientIp, web, got);
  echo[20] = 8, echo[21] = 0;
  const Bytes payload(echo.begin() + 28, echo.end());
  auto e = kwVpnPacket::NewIpPacketFromBuf(echo).value();
  RewriteToDevice(e, session);
  EXPECT_EQ(Bytes(echo.begin() + 28, echo.end()), payload);
}

}  // namespace
}  // namespace devVpnCore
