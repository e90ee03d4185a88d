#include <windows.h>

#include <cstdio>
#include <string>

#include "zul/zulErr/zulErr.h"
#include "zul/zulProcessMutex/zulProcessMutex.h"

namespace zulProcessMutex {

struct FileMutex::Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h) ::CloseHandle(h);
  }
};

FileMutex::FileMutex(std::string name) : Name(std::move(name)) {}
FileMutex::~FileMutex() = default;

bool FileMutex::CheckAndLock() {
  Name = WithGlobalPrefix(Name);
  int n = ::MultiByteToWideChar(CP_UTF8, 0, Name.data(), int(Name.size()), nullptr, 0);
  std::wstring w(size_t(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, Name.data(), int(Name.size()), w.data(), n);
  ::SetLastError(0);
  HANDLE h = ::CreateMutexW(nullptr, TRUE, w.c_str());
  DWORD err = ::GetLastError();
  auto held = std::make_unique<Handle>();
  held->h = h;
  if (err == ERROR_ALREADY_EXISTS) return false;  // another copy holds it
  if (err != 0 || h == nullptr) {
    zulErr::Panic(zulErr::Error("[CheckAndLock] CreateMutex " + Name + ": system error " +
                                std::to_string(err)));
  }
  char line[64];
  std::snprintf(line, sizeof line, "create handle %p\n", static_cast<void*>(h));
  std::fputs(line, stdout);
  std::fflush(stdout);
  handle_ = std::move(held);
  return true;
}

}  // namespace zulProcessMutex
