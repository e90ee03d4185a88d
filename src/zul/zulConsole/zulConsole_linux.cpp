#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "zul/zulConsole/zulConsole.h"

namespace zulConsole {
namespace {

// The handler may only do async-signal-safe work: it counts (a lock-free
// atomic) and writes one byte to a self-pipe that wakes the waiters at once.
std::atomic<std::uint64_t> signals{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
int pipeFds[2] = {-1, -1};

void onSignal(int) {
  int saved = errno;
  signals.fetch_add(1);
  char b = 1;
  if (pipeFds[1] >= 0) (void)!::write(pipeFds[1], &b, 1);
  errno = saved;
}

void drain() {
  char buf[64];
  while (::read(pipeFds[0], buf, sizeof buf) > 0) {
  }
}

}  // namespace

void Prepare() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) pipeFds[0] = pipeFds[1] = -1;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
}

std::uint64_t ExitSignalCount() {
  return signals.load();
}

bool WaitForExitSignal(std::uint64_t seen, std::stop_token stop) {
  Prepare();
  const int timeout = static_cast<int>(kStopPollInterval.count());
  for (;;) {
    if (signals.load() > seen) return true;
    if (stop.stop_requested()) return false;
    if (pipeFds[0] < 0) {
      ::poll(nullptr, 0, timeout);
      continue;
    }
    // Several waiters share the pipe: whoever drains it, the others still see
    // the count at their next turn.
    pollfd p{pipeFds[0], POLLIN, 0};
    if (::poll(&p, 1, timeout) > 0) drain();
  }
}

void WaitForExit() {
  WaitForExitSignal(0);
}

void ExitHandled(std::uint64_t) {}

}  // namespace zulConsole
