// winsock2.h first: mstcpip.h needs its types.
#include <winsock2.h>

#include <mstcpip.h>

#include "zul/zulNet/zulHttp/zulHttpServer.h"

namespace zulHttp {

bool SetTcpKeepAlivePeriod(std::uintptr_t nativeSocket, int seconds) {
  tcp_keepalive ka{};
  ka.onoff = 1;
  ka.keepalivetime = static_cast<ULONG>(seconds) * 1000;
  ka.keepaliveinterval = static_cast<ULONG>(seconds) * 1000;
  DWORD returned = 0;
  return WSAIoctl(static_cast<SOCKET>(nativeSocket), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0,
                  &returned, nullptr, nullptr) == 0;
}

void ShutdownSocket(std::uintptr_t nativeSocket) {
  ::shutdown(static_cast<SOCKET>(nativeSocket), SD_BOTH);
  // Blocking Winsock calls are overlapped I/O underneath: a shut-down socket
  // does not always end a recv already blocked in another thread, cancelling
  // its I/O does.
  ::CancelIoEx(reinterpret_cast<HANDLE>(nativeSocket), nullptr);
}

void PrepareListenSocket(std::uintptr_t nativeSocket) {
  // No other process may bind the same port beside us.
  BOOL on = TRUE;
  setsockopt(static_cast<SOCKET>(nativeSocket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&on), sizeof on);
}

}  // namespace zulHttp
