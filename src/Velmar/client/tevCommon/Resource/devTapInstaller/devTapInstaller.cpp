// Development stand-in for the TAP-Windows driver installer, embedded as
// "tap-windows.exe" when the build is given no real installer. It installs no
// driver: it only records the accepted display name under the driver's
// uninstall key (64-bit view), as the real installer does, so the client's
// check, boxes and installer run can be exercised end to end. Exit code 0 on
// success, the registry's error code otherwise.
#include <windows.h>

#include <string>

#include "zul/zulSys/zulSys.h"
#include "zulSettings/Settings.h"

namespace {

// Found in the product by scripts/check-product.sh.
const char kMarker[] = "Pallowin development TAP installer stand-in (no driver)";

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  OutputDebugStringA(kMarker);
  HKEY key = nullptr;
  LSTATUS rc =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, zulSys::Widen(zulSettings::tapUninstallKey).c_str(), 0,
                      nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
  zulSys::UniqueWinRegKey owner(key);
  const std::wstring name = zulSys::Widen(zulSettings::tapDisplayName);
  rc = RegSetValueExW(key, L"DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                      static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t)));
  return static_cast<int>(rc);
}
