#include <io.h>
#include <windows.h>
#include <winsock2.h>
// windows.h first: oleauto.h needs its types.
#include <oleauto.h>

#include "zul/zulSys/zulSys.h"

namespace zulSys {

void FdTraits::Close(int fd) noexcept {
  ::_close(fd);
}
void WinHandleTraits::Close(void* h) noexcept {
  ::CloseHandle(h);
}
void WinSocketTraits::Close(uintptr_t s) noexcept {
  ::closesocket(static_cast<SOCKET>(s));
}
void WinRegKeyTraits::Close(void* k) noexcept {
  ::RegCloseKey(static_cast<HKEY>(k));
}
void WinLocalTraits::Close(void* p) noexcept {
  ::LocalFree(p);
}
void WinBstrTraits::Close(wchar_t* b) noexcept {
  ::SysFreeString(b);
}
void WinIconTraits::Close(void* h) noexcept {
  ::DestroyIcon(static_cast<HICON>(h));
}
void WinWindowTraits::Close(void* h) noexcept {
  ::DestroyWindow(static_cast<HWND>(h));
}
void WinMenuTraits::Close(void* h) noexcept {
  ::DestroyMenu(static_cast<HMENU>(h));
}
void WinGdiTraits::Close(void* h) noexcept {
  ::DeleteObject(static_cast<HGDIOBJ>(h));
}

// English first: callers tell errors apart by their texts ("cannot find the
// file specified" marks a missing adapter), which must not depend on the
// user's language; the user's language only when no English text is installed.
std::string SystemErrorText(uint32_t code) {
  wchar_t* buf = nullptr;
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = ::FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  if (n == 0) {
    n = ::FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                         reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  }
  UniqueWinLocal owner(buf);
  if (n == 0 || buf == nullptr) return "error " + std::to_string(code);
  while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ')) --n;
  return Narrow(std::wstring_view(buf, n));
}

}  // namespace zulSys
