/*
 * Reads one registry value through the Win32 API. The short root name is mapped to its predefined
 * HKEY, and the subkey is opened for reading in the 64-bit view. The value's bytes are then copied
 * into a zero-filled buffer and trimmed of trailing zero units. GetReg builds on GetRegRaw and
 * converts its result to UTF-8 up to the first NUL. Every Win32 failure becomes a failure carrying
 * the system's message for that code.
 */
#include <windows.h>

#include <vector>

#include "zul/zulSys/zulSys.h"
#include "zul/zulWindowsUI/zulWindowsUI.h"

namespace zulWindowsUI {
namespace {

// Room for the value: 32768 units, of which the query is offered 32768 bytes.
constexpr DWORD kBufferUnits = 32768;
constexpr DWORD kQueryBytes = 32768;

// Matching is exact and case-sensitive, so "hklm" is refused.
zulErr::Result<HKEY> rootKey(std::string_view root) {
  if (root == "HKCR") return HKEY_CLASSES_ROOT;
  if (root == "HKCU") return HKEY_CURRENT_USER;
  if (root == "HKLM") return HKEY_LOCAL_MACHINE;
  if (root == "HKU") return HKEY_USERS;
  if (root == "HKCC") return HKEY_CURRENT_CONFIG;
  return zulErr::Fail("Unknown HKEY: " + std::string(root));
}

}  // namespace

zulErr::Result<std::u16string> GetRegRaw(std::string_view root, std::string_view path,
                                         std::string_view name) {
  auto base = rootKey(root);
  if (!base) return std::unexpected(base.error());
  // Read rights are all a query needs; the 64-bit view keeps a 32-bit process
  // away from the WOW64 copy of the key.
  HKEY opened = nullptr;
  LSTATUS rc =
      RegOpenKeyExW(*base, zulSys::Widen(path).c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &opened);
  if (rc != ERROR_SUCCESS) return zulErr::Fail(zulSys::SystemErrorText(static_cast<uint32_t>(rc)));
  zulSys::UniqueWinRegKey key(opened);

  // Zero-filling matters: the trim below starts at the buffer's end, so every unit past the bytes
  // written must already be zero.
  std::vector<wchar_t> buf(kBufferUnits, L'\0');
  // The size is in bytes; a larger value makes the query fail with ERROR_MORE_DATA rather than
  // return part of it.
  DWORD size = kQueryBytes;
  rc = RegQueryValueExW(opened, zulSys::Widen(name).c_str(), nullptr, nullptr,
                        reinterpret_cast<BYTE*>(buf.data()), &size);
  if (rc != ERROR_SUCCESS) return zulErr::Fail(zulSys::SystemErrorText(static_cast<uint32_t>(rc)));
  // Example: REG_MULTI_SZ "one\0two\0\0" fills 9 units; the scan drops the two trailing zeros and
  // all units after them, leaving 7 units. A value made only of zeros yields an empty string.
  size_t end = buf.size();
  while (end > 0 && buf[end - 1] == L'\0') --end;
  return std::u16string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(end));
}

zulErr::Result<std::string> GetReg(std::string_view root, std::string_view path,
                                   std::string_view name) {
  auto raw = GetRegRaw(root, path, name);
  if (!raw) return std::unexpected(raw.error());
  // Each UTF-16 unit becomes one wchar_t, which is a 16-bit unit on Windows, before narrowing.
  std::wstring text(raw->begin(), raw->end());
  if (auto nul = text.find(L'\0'); nul != std::wstring::npos) text.resize(nul);
  return zulSys::Narrow(text);
}

}  // namespace zulWindowsUI
