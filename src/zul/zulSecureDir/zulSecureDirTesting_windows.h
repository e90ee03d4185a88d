// Helpers of the Windows tests that check a directory's security (this
// package's and the driver installer's): the DACL a path carries, and whether
// the system under test keeps the security a directory is created with.
// Header only, included by tests.
#pragma once

#include <windows.h>
// windows.h first: aclapi.h needs its types.
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "zul/zulSys/zulSys.h"

namespace zulSecureDirTesting {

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
