// The packet engine: IP packet views, checksums and builders.
#pragma once

#include "Velmar/kwVpn/kwVpnPacket/packetIp.h"
#include "Velmar/kwVpn/kwVpnPacket/packetTcp.h"
#include "Velmar/kwVpn/kwVpnPacket/packetUdp.h"
