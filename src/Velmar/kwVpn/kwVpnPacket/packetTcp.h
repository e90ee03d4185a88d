// The builder of the TCP segments that the direct-out relay writes back into the
// tunnel device.
#pragma once

#include <cstdint>
#include <span>

#include "Velmar/kwVpn/kwVpnPacket/packetIp.h"

namespace kwVpnPacket {

// The largest body whose segment still fits the 16-bit IPv4 total length.
inline constexpr size_t kMaxTcpBody = 65535 - 40;

struct NewTcpIpPacketRequest {
  ConnAddrTcpUdp PeerAddr;  // as seen by the receiver of the segment
  uint32_t SequenceNumber = 0;
  uint32_t AcknowledgmentNumber = 0;
  bool AckFlag = false;
  bool RstFlag = false;
  bool SynFlag = false;
  bool FinFlag = false;
  uint16_t WindowSize = 0;
  std::span<const uint8_t> Body;
};

// A complete IPv4 TCP segment (20-byte IP header, 20-byte TCP header, no
// options) with valid checksums, owning its bytes. A body over kMaxTcpBody
// raises "[NewTcpIpPacket] body %d too big".
IpPacket NewTcpIpPacket(const NewTcpIpPacketRequest& req);

// Process-wide identification counter of built packets; returns the new value.
uint32_t nextIpHeaderId();

}  // namespace kwVpnPacket
