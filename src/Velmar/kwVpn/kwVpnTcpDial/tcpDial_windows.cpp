#include <windows.h>
#include <winsock2.h>

#include "Velmar/kwVpn/kwVpnTcpDial/tcpDialWake.h"

namespace kwVpnTcpDial {

// Blocking Winsock calls are overlapped I/O underneath; a shut-down socket does
// not end a blocked recv, cancelling its I/O does.
void wakeBlockedCalls(intptr_t nativeSocket) {
  CancelIoEx(reinterpret_cast<HANDLE>(nativeSocket), nullptr);
}

}  // namespace kwVpnTcpDial
