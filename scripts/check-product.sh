#!/usr/bin/env bash
# Checks the win32 product: a PE32 GUI executable carrying its manifest and icon.
set -euo pipefail
bin=${1:-build/win32}
exe=$(find "$bin" -maxdepth 6 -name 'tevWinUI.exe' | head -n 1)
[ -n "$exe" ] || { echo "no tevWinUI.exe in $bin"; exit 1; }
desc=$(file -b "$exe")
echo "$exe: $desc"
[[ $desc == *"PE32 executable"* && $desc != *"PE32+"* ]] || { echo "not a PE32 executable"; exit 1; }
[[ $desc == *"(GUI)"* ]] || { echo "not a GUI executable"; exit 1; }
strings -e b "$exe" >/dev/null
grep -q 'requireAdministrator' "$exe" || { echo "manifest without requireAdministrator"; exit 1; }
grep -q 'Microsoft.Windows.Common-Controls' "$exe" || { echo "manifest without Common Controls 6"; exit 1; }
grep -qi 'dpiAware' "$exe" || { echo "manifest not DPI-aware"; exit 1; }
# Icon group 8 with its six images, and the manifest.
resources=$(wrestool -l "$exe")
grep -q -- '--type=14 --name=8 ' <<<"$resources" || { echo "no application icon 8"; exit 1; }
(($(grep -c -- '--type=3 ' <<<"$resources") >= 6)) || { echo "application icon without its six sizes"; exit 1; }
i686-w64-mingw32-objdump -p "$exe" | grep -q 'DLL Name: libstdc++' && { echo "not static"; exit 1; }
# The TAP driver installer embedded as tap-windows.exe: the release's (path and
# checked SHA-256 in the build's cache) or the development stand-in.
tap=$(sed -n 's/^PALLOWIN_TAP_INSTALLER:FILEPATH=//p' "$bin/CMakeCache.txt" 2>/dev/null || true)
if [ -n "$tap" ]; then
  sha=$(sed -n 's/^PALLOWIN_TAP_INSTALLER_SHA256:STRING=//p' "$bin/CMakeCache.txt")
  echo "driver installer: release installer $tap (SHA-256 $sha, checked at build time)"
  kind="release product"
elif grep -q 'Pallowin development TAP installer stand-in' "$exe"; then
  echo "driver installer: DEVELOPMENT STAND-IN (records the display name only, installs no driver);" \
    "a release build sets -DPALLOWIN_TAP_INSTALLER=<installer> -DPALLOWIN_TAP_INSTALLER_SHA256=<hex>"
  kind="development build, not for release"
else
  echo "no driver installer (tap-windows.exe) in the product"
  exit 1
fi
echo "product checks passed ($kind): $(stat -c %s "$exe") bytes"
