// Registry reads for the Windows shell. Windows only.
//
//   auto name = zulWindowsUI::GetReg(
//       "HKLM", "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tap-Windows",
//       "DisplayName");
//
// Keys are opened in the 64-bit registry view, so the 32-bit product reads the
// same keys as 64-bit programs do. Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "zul/zulErr/zulErr.h"

namespace zulWindowsUI {

// The roots by their short names: "HKCR", "HKCU", "HKLM", "HKU", "HKCC". Any
// other name fails with "Unknown HKEY: " and the name.
//
// The value's data as UTF-16 code units, whatever its type, cut after the last
// non-zero unit (so text values lose their terminator, and multi-text values
// keep the NULs between their parts). Values of more than 16384 units are
// refused by the system ("More data is available.").
zulErr::Result<std::u16string> GetRegRaw(std::string_view root, std::string_view path,
                                         std::string_view name);

// GetRegRaw as UTF-8 text, up to the first NUL.
zulErr::Result<std::string> GetReg(std::string_view root, std::string_view path,
                                   std::string_view name);

}  // namespace zulWindowsUI
