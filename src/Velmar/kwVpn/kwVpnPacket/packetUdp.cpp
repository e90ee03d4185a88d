/*
 * Builds an IPv4 UDP datagram from fixed header offsets and the body, then computes its checksums.
 * The TTL is 64, and the identifier comes from the shared counter.
 */
#include "Velmar/kwVpn/kwVpnPacket/packetUdp.h"

#include <cstring>

#include "Velmar/kwVpn/kwVpnPacket/packetTcp.h"

namespace kwVpnPacket {

IpPacket NewUdpIpPacket(const ConnAddrTcpUdp& addr, std::span<const uint8_t> body) {
  // 28 bytes of headers (20 IP plus 8 UDP) must fit the 16-bit total length.
  if (body.size() > 65535 - 28)
    zulErr::Panic("[NewUdpIpPacket] body " + std::to_string(body.size()) + " too big");
  std::vector<uint8_t> b(body.size() + 28, 0);
  auto put16 = [&](size_t off, size_t v) {
    b[off] = static_cast<uint8_t>(v >> 8);
    b[off + 1] = static_cast<uint8_t>(v);
  };
  b[0] = 0x45;
  put16(2, b.size());
  put16(4, nextIpHeaderId() & 0xffff);
  b[8] = 64;
  b[9] = kProtoUDP;
  std::memcpy(&b[12], addr.SrcIp.data(), 4);
  std::memcpy(&b[16], addr.DstIp.data(), 4);
  put16(20, addr.SrcPort);
  put16(22, addr.DstPort);
  // The UDP length counts its own 8-byte header, so a 5-byte body gives 13.
  put16(24, body.size() + 8);
  if (!body.empty()) std::memcpy(&b[28], body.data(), body.size());
  IpPacket p = NewOwnedIpPacket(std::move(b));
  p.RecomputeCheckSum();
  return p;
}

}  // namespace kwVpnPacket
