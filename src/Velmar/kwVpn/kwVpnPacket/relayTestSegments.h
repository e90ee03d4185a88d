// Helpers of the relay tests: TCP segments as the local side sends them into
// the tunnel device, and the checks of the segments the relay writes back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "Velmar/kwVpn/kwVpnPacket/packetIp.h"
#include "Velmar/kwVpn/kwVpnPacket/packetTcp.h"
#include "Velmar/kwVpn/kwVpnPacket/tcpDirectOutMethodObject.h"

namespace kwVpnPacket::test {

inline std::span<const uint8_t> BytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The bytes of one segment of `flow` (source = the local application), with
// `flags` a combination of kTcpSyn, kTcpAck, kTcpFin and kTcpRst, the window
// of a usual local stack and valid checksums.
inline std::vector<uint8_t> LocalSegment(const ConnAddrTcpUdp& flow, uint32_t seq, uint32_t ack,
                                         uint8_t flags, std::span<const uint8_t> body = {}) {
  NewTcpIpPacketRequest r;
  r.PeerAddr = flow;
  r.SequenceNumber = seq;
  r.AcknowledgmentNumber = ack;
  r.AckFlag = flags & kTcpAck;
  r.RstFlag = flags & kTcpRst;
  r.SynFlag = flags & kTcpSyn;
  r.FinFlag = flags & kTcpFin;
  r.WindowSize = 64240;
  r.Body = body;
  const IpPacket p = NewTcpIpPacket(r);  // owns the bytes the view below shows
  auto s = p.SerializeToBuf();
  return {s.begin(), s.end()};
}

// The flags of a segment as a combination of kTcpSyn, kTcpAck, kTcpFin, kTcpRst.
inline uint8_t FlagsOf(const IpPacket& p) {
  return (p.TcpHasAckFlag() ? kTcpAck : 0) | (p.TcpHasRstFlag() ? kTcpRst : 0) |
         (p.TcpHasSynFlag() ? kTcpSyn : 0) | (p.TcpHasFinFlag() ? kTcpFin : 0);
}

// A well-formed segment the relay wrote for `flow` (as the local side sent
// it), seen from the remote side: checksums, addresses, flags, numbers, the
// relay's window (none on a reset) and body length.
inline void ExpectRelaySegment(const IpPacket& p, const ConnAddrTcpUdp& flow, uint8_t flags,
                               uint32_t seq, uint32_t ack, size_t bodyLen = 0) {
  EXPECT_TRUE(p.CheckSumCorrect()) << p.String();
  EXPECT_EQ(p.GetSrcDstAddrPeerString(), flow.RevertPeer().String());
  EXPECT_EQ(FlagsOf(p), flags) << p.String();
  EXPECT_EQ(p.TcpGetSequenceNumber(), seq) << p.String();
  EXPECT_EQ(p.TcpGetAcknowledgmentNumber(), ack) << p.String();
  EXPECT_EQ(p.TcpGetWindowSize(), (flags & kTcpRst) ? 0 : kRelayWindow) << p.String();
  EXPECT_EQ(p.TcpGetBodyLen(), bodyLen) << p.String();
}

}  // namespace kwVpnPacket::test
