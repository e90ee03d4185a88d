#include "Velmar/kwVpn/kwVpnTcpDial/tcpDialWake.h"

namespace kwVpnTcpDial {

// On Linux shutting the socket down already ends a blocked recv (with end of
// stream) and a blocked send (with a broken pipe).
void wakeBlockedCalls(intptr_t) {}

}  // namespace kwVpnTcpDial
