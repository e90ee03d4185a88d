// The real seams of the tunnel session, plugged in by the program at start-up:
// the country of an address from the built-in country data, and the TCP
// direct-out relay over real outgoing TCP connections.
#pragma once

#include "Velmar/kwVpn/kwVpnClient/client.h"
#include "zul/zulNet/tcpDial.h"
#include "zul/zulTask/zulTask.h"

namespace kwVpnClientDefaults {

// Session options with the real country lookup and relay (system clock). The
// relay dials its outgoing connections with zulNet::DialTcp and `tcp` (a platform
// layer can keep those sockets out of the tunnel's routes there); the request's
// own dialer is for the tunnel's UDP links only. The relay's connection readers
// run on `relayReaders`, which must outlive every client made with these options.
kwVpnClient::SessionOptions RealSessionOptions(zulTask::TaskGroup& relayReaders,
                                               zulNet::TcpDialOptions tcp = {});

}  // namespace kwVpnClientDefaults
