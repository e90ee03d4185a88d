// winsock2.h first: mstcpip.h needs its types.
#include <winsock2.h>

#include <mstcpip.h>
#include <ws2tcpip.h>

#include "zul/zulNet/socket.h"
#include "zul/zulSys/zulSys.h"

namespace zulNet {

namespace {
SOCKET sockOf(intptr_t h) {
  return static_cast<SOCKET>(h);
}
}  // namespace

struct SocketWaiter::wakeHandle {
  zulSys::UniqueWinSocket sock;
};

SocketWaiter::SocketWaiter() = default;
SocketWaiter::~SocketWaiter() = default;

// A UDP socket bound to loopback and connected to itself: Wake sends it one
// byte, which nobody reads, so it stays readable.
zulErr::Status SocketWaiter::Open() {
  zulSys::UniqueWinSocket s(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (!s) return zulErr::Fail("wake socket: " + zulSys::SystemErrorText(::WSAGetLastError()));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  const SOCKET raw = static_cast<SOCKET>(s.get());
  if (::bind(raw, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(raw, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::connect(raw, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return zulErr::Fail("wake socket: " + zulSys::SystemErrorText(::WSAGetLastError()));
  }
  u_long nonBlocking = 1;
  ::ioctlsocket(raw, FIONBIO, &nonBlocking);
  wake_ = std::make_unique<wakeHandle>(std::move(s));
  return {};
}

void SocketWaiter::Wake() {
  if (!wake_) return;
  char b = 1;
  ::send(static_cast<SOCKET>(wake_->sock.get()), &b, 1, 0);
}

WaitResult SocketWaiter::Wait(intptr_t sock, bool forWrite, int timeoutMs) {
  if (!wake_) return WaitResult::Error;
  WSAPOLLFD fds[2] = {};
  fds[0].fd = sockOf(sock);
  fds[0].events = forWrite ? POLLWRNORM : POLLRDNORM;
  fds[1].fd = static_cast<SOCKET>(wake_->sock.get());
  fds[1].events = POLLRDNORM;
  int r = ::WSAPoll(fds, 2, timeoutMs);
  if (r == SOCKET_ERROR) return WaitResult::Error;
  if (r == 0) return WaitResult::Timeout;
  if (fds[1].revents) return WaitResult::Woken;
  return WaitResult::Ready;
}

BatchResult ReceiveWaitingDatagrams(intptr_t sock, std::span<std::span<uint8_t>> bufs) {
  BatchResult r;
  for (auto& b : bufs) {
    int n = ::recv(sockOf(sock), reinterpret_cast<char*>(b.data()), static_cast<int>(b.size()), 0);
    if (n == SOCKET_ERROR) {
      const int e = ::WSAGetLastError();
      if (e != WSAEMSGSIZE) {  // a longer datagram is cut to its buffer
        r.Error = e;
        return r;
      }
    } else {
      b = b.first(static_cast<size_t>(n));
    }
    ++r.Count;
  }
  return r;
}

BatchResult SendDatagrams(intptr_t sock, std::span<const std::span<uint8_t>> datagrams) {
  BatchResult r;
  for (const auto& d : datagrams) {
    int n = ::send(sockOf(sock), reinterpret_cast<const char*>(d.data()),
                   static_cast<int>(d.size()), 0);
    if (n == SOCKET_ERROR) {
      r.Error = ::WSAGetLastError();
      return r;
    }
    ++r.Count;
  }
  return r;
}

void ShutdownSocket(intptr_t sock) {
  ::shutdown(sockOf(sock), SD_BOTH);
  // Blocking Winsock calls are overlapped I/O underneath: a shut-down socket
  // does not always end a recv already blocked in another thread, cancelling
  // its I/O does.
  ::CancelIoEx(reinterpret_cast<HANDLE>(sock), nullptr);
}

bool SetTcpKeepAlivePeriod(intptr_t sock, int seconds) {
  tcp_keepalive ka{};
  ka.onoff = 1;
  ka.keepalivetime = static_cast<ULONG>(seconds) * 1000;
  ka.keepaliveinterval = static_cast<ULONG>(seconds) * 1000;
  DWORD returned = 0;
  return WSAIoctl(sockOf(sock), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr,
                  nullptr) == 0;
}

void PrepareListenSocket(intptr_t sock) {
  // No other process may bind the same port beside us.
  BOOL on = TRUE;
  setsockopt(sockOf(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
             sizeof on);
}

}  // namespace zulNet
