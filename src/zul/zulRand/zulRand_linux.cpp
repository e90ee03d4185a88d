/*
 * Supplies Linux randomness through getrandom and counts forks with a pthread_atfork child handler
 * that bumps an atomic counter. Pools compare that count to notice that they are running in a
 * child.
 */
#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "zul/zulRand/zulRand.h"
#include "zul/zulSys/zulSys.h"

namespace zulRand {
namespace {

std::atomic<uint64_t> forks{0};

void OnForkChild() {
  forks.fetch_add(1, std::memory_order_relaxed);
}

// Runs at static initialisation so that the handler is in place before any fork.
const bool registered = [] {
  pthread_atfork(nullptr, nullptr, OnForkChild);
  return true;
}();

}  // namespace

uint64_t ForkGeneration() {
  (void)registered;
  return forks.load(std::memory_order_relaxed);
}

bool SystemRandFill(std::span<uint8_t> out, std::string* error) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // An interrupted call is simply retried; a partial read advances done and the loop asks for
      // the rest.
      if (errno == EINTR) continue;
      if (error) *error = zulSys::SystemErrorText(errno);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace zulRand
