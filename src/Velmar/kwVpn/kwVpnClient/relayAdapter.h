// The TCP direct-out relay of the packet engine as a session drives it.
#pragma once

#include <memory>

#include "Velmar/kwVpn/kwVpnClient/client.h"
#include "Velmar/kwVpn/kwVpnPacket/IpInterface.h"

namespace kwVpnClient {

// A session's view of `relay`: the three calls go straight through. A session's
// write callback never waits on the session task (its hand-over drops when the
// session is far behind), so the relay's loop can always get back to the packets
// the session waits to hand in.
std::shared_ptr<tcpRelay> NewTcpRelayFromTunProcessor(
    std::shared_ptr<kwVpnPacket::TunEventOnTunProcessor> relay);

}  // namespace kwVpnClient
