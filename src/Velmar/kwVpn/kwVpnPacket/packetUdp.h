// UDP datagrams (used by tests and tools that feed a tunnel device).
#pragma once

#include <span>

#include "Velmar/kwVpn/kwVpnPacket/packetIp.h"

namespace kwVpnPacket {

// An IPv4 UDP datagram from addr.Src to addr.Dst carrying body, with valid
// checksums. Raises when the body cannot fit a 16-bit length.
IpPacket NewUdpIpPacket(const ConnAddrTcpUdp& addr, std::span<const uint8_t> body);

}  // namespace kwVpnPacket
