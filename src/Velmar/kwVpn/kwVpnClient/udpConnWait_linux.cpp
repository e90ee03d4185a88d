/*
 * Linux side of SocketWaiter: an eventfd is the wake handle, and Wait polls the socket and the
 * eventfd together.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Velmar/kwVpn/kwVpnClient/udpConnWait.h"

namespace kwVpnClient {

SocketWaiter::~SocketWaiter() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

zulErr::Status SocketWaiter::Open() {
  // Non-blocking, so Wake's write never stalls the thread calling Close.
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return zulErr::Fail(std::string("eventfd: ") + std::strerror(errno));
  handle_ = fd;
  return {};
}

void SocketWaiter::Wake() {
  uint64_t one = 1;
  // The counter stays non-zero once written: every later poll sees it readable.
  [[maybe_unused]] auto n = ::write(static_cast<int>(handle_), &one, sizeof one);
}

WaitResult SocketWaiter::Wait(intptr_t sock, bool forWrite, int timeoutMs) {
  pollfd fds[2] = {{static_cast<int>(sock), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0},
                   {static_cast<int>(handle_), POLLIN, 0}};
  for (;;) {
    int r = ::poll(fds, 2, timeoutMs);
    // An interrupted poll is restarted with the full timeoutMs.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return WaitResult::Error;
    if (r == 0) return WaitResult::Timeout;
    // A wake wins over readiness when both are set in one poll.
    if (fds[1].revents) return WaitResult::Woken;
    return WaitResult::Ready;  // errors too: the next call reports them
  }
}

}  // namespace kwVpnClient
