// Development stand-in for the TAP-Windows driver installer, embedded as
// "tap-windows.exe" when the build is given no real installer. It installs no
// driver: it only records the accepted display name under the driver's
// uninstall key (64-bit view), as the real installer does, so the client's
// check, boxes and installer run can be exercised end to end. Exit code 0 on
// success, the registry's error code otherwise.
#include <windows.h>

#include <string>

#include "zulSettings/Settings.h"

namespace {

// Found in the product by scripts/check-product.sh.
const char kMarker[] = "Pallowin development TAP installer stand-in (no driver)";

std::wstring widen(std::string_view s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  OutputDebugStringA(kMarker);
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, widen(zulSettings::tapUninstallKey).c_str(), 0,
                               nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
  const std::wstring name = widen(zulSettings::tapDisplayName);
  rc = RegSetValueExW(key, L"DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                      static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  return static_cast<int>(rc);
}
