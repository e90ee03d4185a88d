/*
 * Takes the single-instance lock on Windows as a named mutex created owned. Whether another
 * process already created it is read from the last error straight after CreateMutexW, and the
 * mutex handle is kept in Handle so the lock lasts as long as the FileMutex.
 */
#include <windows.h>

#include <cstdio>
#include <string>

#include "zul/zulErr/zulErr.h"
#include "zul/zulProcessMutex/zulProcessMutex.h"
#include "zul/zulSys/zulSys.h"

namespace zulProcessMutex {

struct FileMutex::Handle {
  zulSys::UniqueWinHandle mutex;
};

FileMutex::FileMutex(std::string name) : Name(std::move(name)) {}
FileMutex::~FileMutex() = default;

bool FileMutex::CheckAndLock() {
  Name = WithGlobalPrefix(Name);
  const std::wstring w = zulSys::Widen(Name);
  ::SetLastError(0);
  HANDLE h = ::CreateMutexW(nullptr, TRUE, w.c_str());
  DWORD err = ::GetLastError();
  auto held = std::make_unique<Handle>();
  // Wrapping h before any check means both the false return and the raising path drop the handle
  // with held.
  held->mutex.reset(h);
  // The name exists already, so this process gets a handle to it but does not own it.
  if (err == ERROR_ALREADY_EXISTS) return false;  // another copy holds it
  if (err != 0 || h == nullptr) {
    zulErr::Panic(
        zulErr::Error("[CheckAndLock] CreateMutex " + Name + ": " + zulSys::SystemErrorText(err)));
  }
  char line[64];
  std::snprintf(line, sizeof line, "create handle %p\n", static_cast<void*>(h));
  std::fputs(line, stdout);
  std::fflush(stdout);
  handle_ = std::move(held);
  return true;
}

}  // namespace zulProcessMutex
