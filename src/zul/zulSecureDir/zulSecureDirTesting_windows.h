// Test support, Windows: making a file or folder look as if another user had
// made it, for the tests of what a claim does with it. Header only; tests only.
#pragma once

#include <windows.h>
// windows.h first: aclapi.h and sddl.h need its types.
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <string>

#include "zul/zulSys/UniqueHandle.h"

namespace zulSecureDirTesting {

// The owner of `p` (itself, not what a link leads to) as SDDL text; empty
// when it cannot be read.
inline std::string OwnerOf(const std::filesystem::path& p) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(p.wstring().c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return {};
  zulSys::UniqueWinLocal sdOwner(sd);
  LPWSTR text = nullptr;
  if (!owner || !ConvertSidToStringSidW(owner, &text)) return {};
  zulSys::UniqueWinLocal textOwner(text);
  return std::filesystem::path(text).string();
}

// Windows: names the Users group (S-1-5-32-545), which any ordinary user
// stands for, as the owner (needs the right to restore files). Wine keeps no
// owner of its own: it shows the Unix owner, and another Unix user's file has
// an owner that is not the process's; there the system's chown gives `p` to
// uid 65534 (wine starts it without a handle to wait on: the owner is watched
// instead, bounded). True when `p` has another owner now.
inline bool GiveAway(const std::filesystem::path& p) {
  const std::string before = OwnerOf(p);
  PSID users = nullptr;
  if (ConvertStringSidToSidW(L"S-1-5-32-545", &users)) {
    zulSys::UniqueWinLocal usersOwner(users);
    SetNamedSecurityInfoW(const_cast<wchar_t*>(p.wstring().c_str()), SE_FILE_OBJECT,
                          OWNER_SECURITY_INFORMATION, users, nullptr, nullptr, nullptr);
    if (OwnerOf(p) == "S-1-5-32-545") return true;
  }
  using UnixName = char*(CDECL*)(LPCWSTR);
  auto unixName = reinterpret_cast<UnixName>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name"));
  if (!unixName) return false;
  char* name = unixName(p.wstring().c_str());
  if (!name) return false;
  std::wstring cmd = L"chown -h 65534 \"" + std::filesystem::path(name).wstring() + L"\"";
  HeapFree(GetProcessHeap(), 0, name);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(L"Z:\\bin\\chown", cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  for (int i = 0; i < 200; ++i) {
    const std::string now = OwnerOf(p);
    if (!now.empty() && now != before) return true;
    Sleep(50);
  }
  return false;
}

}  // namespace zulSecureDirTesting
