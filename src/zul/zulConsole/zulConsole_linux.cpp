#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "zul/zulConsole/zulConsole.h"

namespace zulConsole {
namespace {

// Self-pipe: the handler may only do async-signal-safe work, so it writes one
// byte; the waiters watch the read end, which nobody ever drains, so every
// waiter (now or later) sees it readable.
int pipeFds[2] = {-1, -1};

void onSignal(int) {
  int saved = errno;
  char b = 1;
  (void)!::write(pipeFds[1], &b, 1);
  errno = saved;
}

}  // namespace

void Prepare() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
}

void WaitForExit() {
  Prepare();
  pollfd p{pipeFds[0], POLLIN, 0};
  while (::poll(&p, 1, -1) <= 0 || !(p.revents & POLLIN)) {
  }
}

}  // namespace zulConsole
