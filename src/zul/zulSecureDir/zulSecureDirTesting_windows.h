// Test support, Windows: making a file or folder look as if another user had
// made it, for the tests of what a claim does with it; the DACL a path carries
// and whether the system keeps the security a folder is made with, for the
// tests of the secure folder and the driver installer. Header only; tests only.
#pragma once

#include <windows.h>
// windows.h first: aclapi.h and sddl.h need its types.
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "zul/zulSys/UniqueHandle.h"
#include "zul/zulSys/zulSys.h"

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

// The DACL a path carries, as SDDL; "unreadable" or "unconvertible" when the
// system does not give it.
inline std::string DaclOf(const std::filesystem::path& p) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (GetNamedSecurityInfoW(p.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &raw) != ERROR_SUCCESS)
    return "unreadable";
  const zulSys::UniqueWinLocal sd(raw);
  LPWSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd.get(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr))
    return "unconvertible";
  const zulSys::UniqueWinLocal owned(text);
  return zulSys::Narrow(text);
}

// Whether this system keeps the security a directory is created with (wine
// without extended attribute support hands back its default instead): probed
// with a descriptor of the test's own, not with the code under test.
inline bool CreationSecurityKept(const std::filesystem::path& parent) {
  const std::filesystem::path probe = parent / "security-probe";
  std::error_code ec;
  std::filesystem::remove_all(probe, ec);
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;SY)", SDDL_REVISION_1,
                                                            &raw, nullptr))
    return false;
  bool made = false;
  {
    const zulSys::UniqueWinLocal sd(raw);
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
    made = CreateDirectoryW(probe.wstring().c_str(), &sa);
  }
  const bool kept = made && DaclOf(probe) == "D:P(A;OICI;FA;;;SY)";
  std::filesystem::remove_all(probe, ec);
  if (!kept) std::cout << "this system does not keep a directory's security: not checked\n";
  return kept;
}

}  // namespace zulSecureDirTesting
