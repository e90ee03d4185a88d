#include "Velmar/kwVpn/kwVpnPacket/packetIp.h"

#include <gtest/gtest.h>

#include "Velmar/kwVpn/kwVpnPacket/packetTcp.h"
#include "Velmar/kwVpn/kwVpnPacket/packetUdp.h"

namespace {

using namespace kwVpnPacket;
using Bytes = std::vector<uint8_t>;

Bytes Header(uint8_t proto, size_t total) {
  Bytes b(total, 0);
  b[0] = 0x45;
  b[9] = proto;
  return b;
}

std::string Check(const Bytes& b) {
  auto st = CheckIPPacket(b);
  return st ? "ok" : st.error().Message();
}

const ConnAddrTcpUdp kFlow{{10, 0, 0, 2}, 51000, {1, 2, 3, 4}, 443};

TEST(IpPacket, CheckIPPacketRules) {
  Bytes v6(40, 0);
  v6[0] = 0x60;
  Bytes v5(40, 0);
  v5[0] = 0x50;
  Bytes opts = Header(1, 23);
  opts[0] = 0x46;  // 24-byte header in 23 bytes
  Bytes tcpOpts = Header(6, 40);
  tcpOpts[32] = 0x60;  // 24-byte TCP header in 20 bytes
  Bytes udp = Header(17, 29);
  udp[25] = 8;  // UDP length 8, buffer one byte longer
  Bytes udpOk = Header(17, 28);
  udpOk[25] = 8;
  udpOk[3] = 99;  // the total-length field is not compared with anything
  struct Case {
    Bytes in;
    std::string want;
  } cases[] = {
      {Bytes(19, 0x45), "[checkIPv4Packet] ip check len(buf)[19]<20"},
      {Header(6, 20), "[checkIPv4Packet] tcp check len(buf)[20]<ipLen+20[40]"},
      {v6, "ok"},
      {Bytes(v6.begin(), v6.end() - 1), "[checkIPv4Packet] ipv6 check len(buf)[39]<40"},
      {v5, "ok"},
      {opts, "[checkIPv4Packet] ipv4 check len(buf)[23]<ipLen[24]"},
      {tcpOpts, "[checkIPv4Packet] tcp check len(buf)[40]<ipLen+tcpHeaderLen[44]"},
      {Header(17, 27), "[checkIPv4Packet] udp check len(buf)[27]<ipLen+8[28]"},
      {udp, "[checkIPv4Packet] udp check len(buf)[29]!=ipLen+udpLen[28]"},
      {udpOk, "ok"},
      {Header(1, 20), "ok"},
      {Header(47, 20), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.in), c.want);
  Bytes bad(19, 0x45);
  auto p = NewIpPacketFromBuf(bad);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "[checkIPv4Packet] ip check len(buf)[19]<20");
}

TEST(IpPacket, ChecksumFoldsTwiceAndKnownHeader) {
  // 0xffff + 0xffff + 0x0001 = 0x1ffff -> 0x10000 -> 0x0001 -> written 0xfffe.
  Bytes words = {0xff, 0xff, 0xff, 0xff, 0x00, 0x01};
  EXPECT_EQ(InternetChecksum(words, 100), 0xfffe);
  // Odd trailing byte is the high byte of a word.
  Bytes odd = {0x01};
  EXPECT_EQ(InternetChecksum(odd, 100), 0xfeff);
  // A textbook header (checksum b861), with a wrong stored checksum that the
  // computation skips.
  Bytes h = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
             0x12, 0x34, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(InternetChecksum(h, 10), 0xb861);
  // The same header as protocol 47 (so the 20 bytes are a whole packet):
  // checksum b861 - 1e = b843.
  h[9] = 0x2f;
  IpPacket p = NewOwnedIpPacket(h);
  EXPECT_EQ(p.CheckSumCorrect().error().Message(), "ip checksum fail");
  p.RecomputeCheckSum();
  EXPECT_EQ(p.SerializeToBuf()[10], 0xb8);
  EXPECT_EQ(p.SerializeToBuf()[11], 0x43);
  EXPECT_TRUE(p.CheckSumCorrect());
}

TEST(IpPacket, UdpChecksumZeroRule) {
  Bytes body = {0, 0, 7, 9, 11};
  IpPacket p = NewUdpIpPacket(kFlow, body);
  ASSERT_TRUE(p.CheckSumCorrect());
  auto b = p.SerializeToBuf();
  // Choose the first body word so that the computed checksum is 0: it must be
  // sent as ffff.
  const uint16_t c = uint16_t(b[26] << 8 | b[27]);
  b[28] = uint8_t(c >> 8);
  b[29] = uint8_t(c);
  p.RecomputeCheckSum();
  EXPECT_EQ(b[26], 0xff);
  EXPECT_EQ(b[27], 0xff);
  EXPECT_TRUE(p.CheckSumCorrect());
  // Stored zero means "not computed" and is accepted; a wrong one is not.
  b[26] = b[27] = 0;
  EXPECT_TRUE(p.CheckSumCorrect());
  b[27] = 1;
  EXPECT_EQ(p.CheckSumCorrect().error().Message(), "udp checksum fail");
  b[27] = 0xff;
  b[31] ^= 1;
  EXPECT_EQ(p.CheckSumCorrect().error().Message(), "udp checksum fail");
}

TEST(IpPacket, NewTcpIpPacketLayout) {
  Bytes body = {'h', 'e', 'l', 'l', 'o', '!', '!', '!', '!', '!'};
  NewTcpIpPacketRequest req;
  req.PeerAddr = kFlow;
  req.SequenceNumber = 0xfffffff0;
  req.AcknowledgmentNumber = 0x01020304;
  req.SynFlag = req.FinFlag = req.AckFlag = true;
  req.WindowSize = 0xabcd;
  req.Body = body;
  IpPacket p = NewTcpIpPacket(req);
  IpPacket q = NewTcpIpPacket(req);
  auto b = p.SerializeToBuf();
  ASSERT_EQ(b.size(), 50u);
  EXPECT_TRUE(CheckIPPacket(b));
  EXPECT_TRUE(p.CheckSumCorrect());
  EXPECT_EQ(b[0], 0x45);
  EXPECT_EQ(b[2] << 8 | b[3], 50);
  EXPECT_EQ(b[6], 0);  // don't-fragment not set
  EXPECT_EQ(b[8], 255);
  EXPECT_EQ(b[32], 0x50);
  EXPECT_EQ(b[33], 0x13);
  EXPECT_EQ(uint16_t(q.SerializeToBuf()[4] << 8 | q.SerializeToBuf()[5]),
            uint16_t((b[4] << 8 | b[5]) + 1));
  EXPECT_TRUE(p.IsIpv4() && p.IsTcp() && !p.IsUdp());
  EXPECT_EQ(p.GetConnAddrTcpUdp(), kFlow);
  EXPECT_EQ(p.TcpGetSequenceNumber(), 0xfffffff0u);
  EXPECT_EQ(p.TcpGetAcknowledgmentNumber(), 0x01020304u);
  EXPECT_EQ(p.TcpGetWindowSize(), 0xabcd);
  EXPECT_EQ(p.TcpGetBodyLen(), 10u);
  EXPECT_EQ(p.TcpGetNextSequenceNumber(), 0xfffffff0u + 12);
  EXPECT_EQ(p.String(),
            "ipv4 tcp 10.0.0.2:51000-1.2.3.4:443 SYN ACK FIN seq: fffffff0 ack: 01020304 win: "
            "abcd len: 10 ");
  // Any change of the body breaks the TCP checksum.
  b[45] ^= 0x20;
  EXPECT_EQ(p.CheckSumCorrect().error().Message(), "tcp checksum fail");
  // A clone owns its own bytes.
  IpPacket c = p.Clone();
  c.SerializeToBuf()[45] ^= 0x20;
  EXPECT_TRUE(c.CheckSumCorrect());
  EXPECT_FALSE(p.CheckSumCorrect());

  NewTcpIpPacketRequest empty;
  empty.PeerAddr = kFlow.RevertPeer();
  empty.RstFlag = true;
  IpPacket e = NewTcpIpPacket(empty);
  EXPECT_EQ(e.Len(), 40u);
  EXPECT_TRUE(e.CheckSumCorrect());
  EXPECT_EQ(e.SerializeToBuf()[33], kTcpRst);
}

TEST(IpPacket, NewTcpIpPacketBodyLimitKeepsLengthField) {
  Bytes max(kMaxTcpBody, 1);
  NewTcpIpPacketRequest req;
  req.PeerAddr = kFlow;
  req.Body = max;
  IpPacket p = NewTcpIpPacket(req);
  auto b = p.SerializeToBuf();
  EXPECT_EQ(b.size(), 65535u);
  EXPECT_EQ(b[2] << 8 | b[3], 65535);
  EXPECT_TRUE(p.CheckSumCorrect());
  Bytes over(kMaxTcpBody + 1, 1);
  req.Body = over;
  auto st = zulErr::PanicToError([&] { NewTcpIpPacket(req); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "[NewTcpIpPacket] body 65496 too big");
}

TEST(IpPacket, StringOfEachKind) {
  Bytes body(12, 0);
  EXPECT_EQ(NewUdpIpPacket(kFlow, body).String(), "ipv4 udp 10.0.0.2:51000-1.2.3.4:443len: 12 ");
  Bytes icmp = Header(1, 28);
  icmp[12] = 10, icmp[15] = 2, icmp[16] = 8, icmp[19] = 8, icmp[20] = 8, icmp[21] = 3;
  auto p = NewIpPacketFromBuf(icmp);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->IsICMP());
  EXPECT_EQ(p->ICMPGetType(), 8);
  EXPECT_EQ(p->String(), "ipv4 ICMP 10.0.0.2-8.0.0.8 Type: 8 Code: 3 ");
  icmp[9] = 47;
  EXPECT_EQ(p->String(), "ipv4 ipProto: 4710.0.0.2-8.0.0.8 ");
  Bytes v6(40, 0);
  v6[0] = 0x60;
  auto q = NewIpPacketFromBuf(v6);
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->IsIpv6());
  EXPECT_EQ(q->String(), "ipv6 ");
}

TEST(IpPacket, AccessorsOnShortOrForeignPacketsStayInside) {
  // A 20-byte IPv4 header whose header-length nibble claims 60 bytes, and an
  // IPv6 packet read with IPv4/TCP accessors: every field outside reads as 0.
  Bytes b = Header(6, 20);
  b[0] = 0x4f;
  IpPacket p = NewOwnedIpPacket(b);
  EXPECT_EQ(p.GetIpHeaderLen(), 60u);
  EXPECT_EQ(p.GetSrcPort(), 0);
  EXPECT_EQ(p.TcpGetSequenceNumber(), 0u);
  EXPECT_TRUE(p.TcpGetBody().empty());
  EXPECT_TRUE(p.GetUdpBody().empty());
  EXPECT_EQ(p.TcpGetBodyLen(), 0u);
  EXPECT_FALSE(p.CheckSumCorrect());
  p.RecomputeCheckSum();  // must not write outside either
  IpPacket empty = NewOwnedIpPacket({});
  EXPECT_TRUE(empty.GetSrcIp().empty());
  EXPECT_EQ(empty.String(), "ipv6 ");
  EXPECT_EQ(empty.GetSrcDstAddrPeerString(), "0.0.0.0:0-0.0.0.0:0");
}

TEST(ConnAddrTcpUdp, StringRevertAndMappedAddresses) {
  EXPECT_EQ(kFlow.String(), "10.0.0.2:51000-1.2.3.4:443");
  EXPECT_EQ(kFlow.RevertPeer().String(), "1.2.3.4:443-10.0.0.2:51000");
  EXPECT_EQ(kFlow.RevertPeer().RevertPeer(), kFlow);
  IpPacket p = NewUdpIpPacket(kFlow, {});
  EXPECT_EQ(p.GetSrcDstAddrPeerString(), kFlow.String());
  EXPECT_EQ(p.GetSrcAddrString(), "10.0.0.2:51000");
  Bytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4};
  EXPECT_EQ(ToIp4(mapped), (Ip4{1, 2, 3, 4}));
  mapped[10] = 0;
  EXPECT_EQ(ToIp4(mapped), (Ip4{}));
  ConnAddrTcpUdpHash h;
  EXPECT_NE(h(kFlow), h(kFlow.RevertPeer()));
}

Bytes bytesOf(const IpPacket& p) {
  auto b = p.SerializeToBuf();
  return Bytes(b.begin(), b.end());
}

// Rewriting an address keeps every checksum right: the adjusted packet equals
// one whose checksums were computed anew, over many address pairs (so carries
// through the one's-complement sum are crossed).
TEST(IpPacket, SetAddressAdjustsChecksums) {
  const uint8_t odd[] = {1, 2, 3, 4, 5};
  Bytes icmp = Header(kProtoICMP, 28);
  icmp[8] = 64;
  NewIpPacketFromBuf(icmp).value().RecomputeCheckSum();
  struct Case {
    const char* name;
    Bytes packet;
    size_t sumAt;  // the transport checksum, or 0
  } cases[] = {
      {"udp", bytesOf(NewUdpIpPacket(kFlow, odd)), 26},
      {"tcp",
       bytesOf(NewTcpIpPacket({.PeerAddr = kFlow,
                               .SequenceNumber = 7,
                               .AckFlag = true,
                               .WindowSize = 100,
                               .Body = odd})),
       36},
      {"icmp", icmp, 0},
  };
  uint32_t x = 0x12345678;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  auto ip4 = [](uint32_t v) {
    return Ip4{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  };
  for (auto& c : cases) {
    for (int i = 0; i < 300; ++i) {
      const Ip4 src = ip4(i == 0 ? 0xffffffff : next());
      const Ip4 dst = ip4(i == 0 ? 0 : next());
      Bytes got = c.packet;
      auto p = NewIpPacketFromBuf(got).value();
      p.SetSrcIp(src);
      p.SetDstIp(dst);
      ASSERT_TRUE(p.CheckSumCorrect()) << c.name << " " << i;
      EXPECT_EQ(Ip4String(p.GetSrcIp()), Ip4String(src));
      EXPECT_EQ(Ip4String(p.GetDstIp()), Ip4String(dst));
      Bytes want = got;
      NewIpPacketFromBuf(want).value().RecomputeCheckSum();
      if (c.sumAt && got != want) {
        // One's complement has two zeros, 0x0000 and 0xffff: either is right.
        auto zero = [&](const Bytes& b) {
          const uint16_t v = uint16_t(b[c.sumAt] << 8 | b[c.sumAt + 1]);
          return v == 0 || v == 0xffff;
        };
        EXPECT_TRUE(zero(got) && zero(want)) << c.name << " " << i;
        want[c.sumAt] = got[c.sumAt], want[c.sumAt + 1] = got[c.sumAt + 1];
      }
      ASSERT_EQ(got, want) << c.name << " " << i;
    }
  }
}

TEST(IpPacket, SetAddressLeavesWhatItMustNotTouch) {
  const uint8_t body[] = {9, 9, 9};
  const Ip4 to{10, 1, 2, 3};
  // A UDP checksum of 0 means "none" and stays so.
  Bytes noSum = bytesOf(NewUdpIpPacket(kFlow, body));
  noSum[26] = noSum[27] = 0;
  NewIpPacketFromBuf(noSum).value().SetSrcIp(to);
  EXPECT_EQ(noSum[26], 0);
  EXPECT_EQ(noSum[27], 0);
  EXPECT_TRUE(NewIpPacketFromBuf(noSum).value().CheckSumCorrect());

  // A later fragment: the bytes behind the IP header are data, though they
  // would pass for a UDP header with a checksum.
  Bytes frag = Header(kProtoUDP, 36);
  frag[6] = 0x00, frag[7] = 0xb9;  // fragment offset 185 * 8
  for (size_t i = 20; i < frag.size(); ++i) frag[i] = uint8_t(0xa0 + i);
  frag[24] = 0, frag[25] = 16;  // "UDP length" matching, so the packet wraps
  NewIpPacketFromBuf(frag).value().RecomputeCheckSum();
  const Bytes payload(frag.begin() + 20, frag.end());
  auto p = NewIpPacketFromBuf(frag).value();
  p.SetDstIp(to);
  EXPECT_EQ(Bytes(frag.begin() + 20, frag.end()), payload);
  EXPECT_EQ(Ip4String(p.GetDstIp()), "10.1.2.3");
  EXPECT_EQ(InternetChecksum(std::span(frag).first(20), 10), uint16_t(frag[10] << 8 | frag[11]));

  // Not IPv4: untouched.
  Bytes v6(40, 0);
  v6[0] = 0x60;
  const Bytes v6Before = v6;
  NewIpPacketFromBuf(v6).value().SetSrcIp(to);
  EXPECT_EQ(v6, v6Before);
}

}  // namespace
