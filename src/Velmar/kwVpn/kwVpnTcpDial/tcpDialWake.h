// Platform part of closing a stream connection: wakes calls blocked on the
// socket from other threads after it has been shut down.
#pragma once

#include <cstdint>

namespace kwVpnTcpDial {

void wakeBlockedCalls(intptr_t nativeSocket);

}  // namespace kwVpnTcpDial
