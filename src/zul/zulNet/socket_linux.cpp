/*
 * Linux half of the socket layer. SocketWaiter puts the caller's socket and an eventfd into one
 * poll, so a write to the eventfd from any thread ends every wait. The datagram batch calls fill
 * mmsghdr arrays from the caller's spans and pass up to 64 of them to the kernel per call. The
 * other calls only set socket options or shut a socket down. Open must succeed before Wait or Wake
 * do anything.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "zul/zulNet/socket.h"
#include "zul/zulSys/zulSys.h"

namespace zulNet {

struct SocketWaiter::wakeHandle {
  zulSys::UniqueFd event;
};

SocketWaiter::SocketWaiter() = default;
SocketWaiter::~SocketWaiter() = default;

zulErr::Status SocketWaiter::Open() {
  // The eventfd is non-blocking, so a Wake write never blocks. Close-on-exec keeps the handle out
  // of child processes.
  zulSys::UniqueFd fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!fd) return zulErr::Fail("eventfd: " + zulSys::SystemErrorText(errno));
  wake_ = std::make_unique<wakeHandle>(std::move(fd));
  return {};
}

void SocketWaiter::Wake() {
  if (!wake_) return;
  uint64_t one = 1;
  // The counter stays non-zero once written: every later poll sees it readable.
  [[maybe_unused]] auto n = ::write(wake_->event.get(), &one, sizeof one);
}

WaitResult SocketWaiter::Wait(intptr_t sock, bool forWrite, int timeoutMs) {
  // An unopened waiter has no wake handle, so Wait reports Error while Wake just returns.
  if (!wake_) return WaitResult::Error;
  pollfd fds[2] = {{static_cast<int>(sock), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0},
                   {wake_->event.get(), POLLIN, 0}};
  for (;;) {
    int r = ::poll(fds, 2, timeoutMs);
    // When a signal interrupts poll, poll restarts with the full timeoutMs, so signals can stretch
    // a wait past its limit.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return WaitResult::Error;
    if (r == 0) return WaitResult::Timeout;
    // The wake slot is checked before the socket, so a woken waiter returns Woken even when the
    // socket is ready too. Error flags in the socket's revents fall through to Ready.
    if (fds[1].revents) return WaitResult::Woken;
    return WaitResult::Ready;
  }
}

// Datagrams per system call: enough for a burst, small enough for the stack.
constexpr size_t kBatchMax = 64;

BatchResult ReceiveWaitingDatagrams(intptr_t sock, std::span<std::span<uint8_t>> bufs) {
  BatchResult r;
  while (r.Count < bufs.size()) {
    // For example, 150 buffers go in calls of 64, 64 and 22.
    const size_t n = std::min(bufs.size() - r.Count, kBatchMax);
    mmsghdr msgs[kBatchMax];
    iovec iov[kBatchMax];
    for (size_t i = 0; i < n; ++i) {
      iov[i] = {bufs[r.Count + i].data(), bufs[r.Count + i].size()};
      // Zeroing leaves msg_name null, which suits a connected socket, and clears msg_len and the
      // flags.
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int got =
        ::recvmmsg(static_cast<int>(sock), msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno == EINTR) continue;
      r.Error = errno;
      return r;
    }
    for (int i = 0; i < got; ++i) {
      auto& b = bufs[r.Count + static_cast<size_t>(i)];
      // The min keeps each narrowed span inside its own buffer.
      b = b.first(std::min<size_t>(msgs[i].msg_len, b.size()));
    }
    r.Count += static_cast<size_t>(got);
    // A batch shorter than asked means the queue ran dry. EAGAIN tells the caller would-block,
    // while Count keeps what was taken.
    if (static_cast<size_t>(got) < n) {
      r.Error = EAGAIN;  // nothing more waits
      return r;
    }
  }
  return r;
}

BatchResult SendDatagrams(intptr_t sock, std::span<const std::span<uint8_t>> datagrams) {
  BatchResult r;
  while (r.Count < datagrams.size()) {
    const size_t n = std::min(datagrams.size() - r.Count, kBatchMax);
    mmsghdr msgs[kBatchMax];
    iovec iov[kBatchMax];
    for (size_t i = 0; i < n; ++i) {
      iov[i] = {datagrams[r.Count + i].data(), datagrams[r.Count + i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // Unlike receiving, a short send does not end the loop. The next sendmmsg on a full socket
    // fails with would-block, and that sets Error and returns.
    int sent = ::sendmmsg(static_cast<int>(sock), msgs, static_cast<unsigned>(n), MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      r.Error = errno;
      return r;
    }
    r.Count += static_cast<size_t>(sent);
  }
  return r;
}

// Shutting the socket down already ends a blocked recv (with end of stream) and
// a blocked send (with a broken pipe).
void ShutdownSocket(intptr_t sock) {
  ::shutdown(static_cast<int>(sock), SHUT_RDWR);
}

bool SetTcpKeepAlivePeriod(intptr_t sock, int seconds) {
  int fd = static_cast<int>(sock);
  int on = 1;
  // Each option is tried only after the one before it succeeds. The same seconds serve as both
  // idle time and probe interval, and the probe count stays the system's.
  return setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds) == 0;
}

void PrepareListenSocket(intptr_t sock) {
  int on = 1;
  // The result is ignored, so a refused option goes unreported.
  setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

}  // namespace zulNet
