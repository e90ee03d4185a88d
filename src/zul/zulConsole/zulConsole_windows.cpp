#include <windows.h>

#include <mutex>

#include "zul/zulConsole/zulConsole.h"

namespace zulConsole {
namespace {

HANDLE exitEvent = nullptr;  // manual reset: every waiter wakes, now or later

BOOL WINAPI onControl(DWORD) {
  ::SetEvent(exitEvent);
  return TRUE;  // handled: the process goes on until the waiter acts
}

}  // namespace

void Prepare() {
  static std::once_flag once;
  std::call_once(once, [] {
    exitEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(onControl, TRUE);
  });
}

void WaitForExit() {
  Prepare();
  ::WaitForSingleObject(exitEvent, INFINITE);
}

}  // namespace zulConsole
