/*
 * Builds an IPv4 TCP segment in a freshly allocated, owned buffer by writing each header field at
 * its fixed offset, copying the body, and then computing both checksums over the finished bytes.
 * The file-local atomic counter supplies IP identification values and is also used by the UDP
 * builder.
 */
#include "Velmar/kwVpn/kwVpnPacket/packetTcp.h"

#include <cstring>

namespace kwVpnPacket {

namespace {

std::atomic<uint32_t> gIpHeaderId{0};

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

}  // namespace

uint32_t nextIpHeaderId() {
  // fetch_add returns the old value, so adding 1 yields the new one; the first call returns 1.
  return gIpHeaderId.fetch_add(1, std::memory_order_relaxed) + 1;
}

IpPacket NewTcpIpPacket(const NewTcpIpPacketRequest& req) {
  // The total length is a 16-bit field: a larger body would make a segment whose
  // length field disagrees with its size.
  if (req.Body.size() > kMaxTcpBody)
    zulErr::Panic("[NewTcpIpPacket] body " + std::to_string(req.Body.size()) + " too big");
  // Two 20-byte headers. Zero-filling leaves the checksums at 0 and the don't-fragment flag clear.
  std::vector<uint8_t> b(req.Body.size() + 40, 0);
  uint8_t* p = b.data();
  p[0] = 0x45;
  put16(p + 2, static_cast<uint16_t>(b.size()));
  // Truncated to 16 bits, so identifiers repeat every 65536 packets.
  put16(p + 4, static_cast<uint16_t>(nextIpHeaderId()));
  p[8] = 255;
  p[9] = kProtoTCP;
  std::memcpy(p + 12, req.PeerAddr.SrcIp.data(), 4);
  std::memcpy(p + 16, req.PeerAddr.DstIp.data(), 4);
  put16(p + 20, req.PeerAddr.SrcPort);
  put16(p + 22, req.PeerAddr.DstPort);
  put32(p + 24, req.SequenceNumber);
  put32(p + 28, req.AcknowledgmentNumber);
  // Data offset of 5 words, giving a 20-byte header with no options.
  p[32] = 0x50;
  p[33] = static_cast<uint8_t>((req.AckFlag ? kTcpAck : 0) | (req.RstFlag ? kTcpRst : 0) |
                               (req.SynFlag ? kTcpSyn : 0) | (req.FinFlag ? kTcpFin : 0));
  put16(p + 34, req.WindowSize);
  if (!req.Body.empty()) std::memcpy(p + 40, req.Body.data(), req.Body.size());
  IpPacket pkt = NewOwnedIpPacket(std::move(b));
  // Must run last, because both checksums cover every field written above.
  pkt.RecomputeCheckSum();
  return pkt;
}

}  // namespace kwVpnPacket
