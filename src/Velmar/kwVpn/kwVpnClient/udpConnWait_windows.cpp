/*
 * Windows side of SocketWaiter: a loopback UDP socket is the wake handle, and Wait polls it with
 * WSAPoll next to the data socket.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "Velmar/kwVpn/kwVpnClient/udpConnWait.h"

namespace kwVpnClient {

namespace {
SOCKET sockOf(intptr_t h) {
  return static_cast<SOCKET>(h);
}
}  // namespace

SocketWaiter::~SocketWaiter() {
  if (handle_ != -1) ::closesocket(sockOf(handle_));
}

// A UDP socket bound to loopback and connected to itself: Wake sends it one
// byte, which nobody reads, so it stays readable.
zulErr::Status SocketWaiter::Open() {
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET)
    return zulErr::Fail("wake socket: error " + std::to_string(::WSAGetLastError()));
  // Port 0 in the zeroed address lets the system pick a port; getsockname then fills that port in,
  // so connect aims the socket at itself.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int err = ::WSAGetLastError();
    ::closesocket(s);
    return zulErr::Fail("wake socket: error " + std::to_string(err));
  }
  // Non-blocking, so Wake's send never stalls the thread calling Close.
  u_long nonBlocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
  handle_ = static_cast<intptr_t>(s);
  return {};
}

void SocketWaiter::Wake() {
  char b = 1;
  ::send(sockOf(handle_), &b, 1, 0);
}

WaitResult SocketWaiter::Wait(intptr_t sock, bool forWrite, int timeoutMs) {
  WSAPOLLFD fds[2] = {};
  fds[0].fd = sockOf(sock);
  fds[0].events = forWrite ? POLLWRNORM : POLLRDNORM;
  fds[1].fd = sockOf(handle_);
  fds[1].events = POLLRDNORM;
  // Runs a single WSAPoll; SOCKET_ERROR gives Error and 0 gives Timeout.
  int r = ::WSAPoll(fds, 2, timeoutMs);
  if (r == SOCKET_ERROR) return WaitResult::Error;
  if (r == 0) return WaitResult::Timeout;
  // A wake wins over a ready data socket when both are set.
  if (fds[1].revents) return WaitResult::Woken;
  return WaitResult::Ready;
}

}  // namespace kwVpnClient
