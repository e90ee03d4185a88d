#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "zul/zulConsole/zulConsole.h"

namespace zulConsole {
namespace {

std::atomic<std::uint64_t> signals{0};
std::atomic<std::uint64_t> handled{0};
std::atomic<int> waiters{0};
// Auto-reset: wakes one waiter at once; the others see the count at their next
// turn. Never closed: the console handler runs on a thread of the system's.
HANDLE signalEvent = nullptr;
HANDLE handledEvent = nullptr;

BOOL WINAPI onControl(DWORD) {
  // Read before the count moves: a waiter that is waiting now cannot have
  // seen this signal and left yet.
  const bool watched = waiters.load() > 0;
  const std::uint64_t n = signals.fetch_add(1) + 1;
  ::SetEvent(signalEvent);
  // Returning lets the system end the process (close, log-off, shut-down):
  // hold it back while a waiter cleans up, within the bound.
  if (watched) {
    auto end = std::chrono::steady_clock::now() + kExitHandledWait;
    while (handled.load() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      ::WaitForSingleObject(handledEvent, static_cast<DWORD>(left.count()));
    }
  }
  return TRUE;  // handled: the process goes on until the waiter acts
}

}  // namespace

void Prepare() {
  static std::once_flag once;
  std::call_once(once, [] {
    signalEvent = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    handledEvent = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(onControl, TRUE);
  });
}

std::uint64_t ExitSignalCount() {
  return signals.load();
}

bool WaitForExitSignal(std::uint64_t seen, std::stop_token stop) {
  Prepare();
  ++waiters;
  bool signalled = false;
  for (;;) {
    if (signals.load() > seen) {
      signalled = true;
      break;
    }
    if (stop.stop_requested()) break;
    ::WaitForSingleObject(signalEvent, static_cast<DWORD>(kStopPollInterval.count()));
  }
  --waiters;
  return signalled;
}

void WaitForExit() {
  WaitForExitSignal(0);
}

void ExitHandled(std::uint64_t count) {
  std::uint64_t cur = handled.load();
  while (cur < count && !handled.compare_exchange_weak(cur, count)) {
  }
  if (handledEvent) ::SetEvent(handledEvent);
}

}  // namespace zulConsole
