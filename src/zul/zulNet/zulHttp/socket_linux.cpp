/*
 * Linux forms of the server's socket helpers, each using the native handle as a file descriptor:
 * TCP keepalive timing, full shutdown and address reuse for listening sockets.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "zul/zulNet/zulHttp/zulHttpServer.h"

namespace zulHttp {

bool SetTcpKeepAlivePeriod(std::uintptr_t nativeSocket, int seconds) {
  int fd = static_cast<int>(nativeSocket);
  int on = 1;
  // Stops at the first failing option and returns false. The idle time and the probe interval both
  // take `seconds`.
  return setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds) == 0;
}

void ShutdownSocket(std::uintptr_t nativeSocket) {
  ::shutdown(static_cast<int>(nativeSocket), SHUT_RDWR);
}

void PrepareListenSocket(std::uintptr_t nativeSocket) {
  int on = 1;
  setsockopt(static_cast<int>(nativeSocket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

}  // namespace zulHttp
