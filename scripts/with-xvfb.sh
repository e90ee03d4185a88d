#!/usr/bin/env bash
# with-xvfb.sh <command> [args...]: runs the command on a display of its own, a
# fresh Xvfb server (the server picks a free display number), ended when the
# command ends. The window tests of the Windows shell run through it under wine.
#
# Under wine the command runs in a prefix of its own (<WINEPREFIX>-display),
# whose server ends with it, and the prefix is told that no window manager runs
# (X11 Driver "Managed"="N"): wine then draws window frames and hands out the
# foreground itself, as Windows does.
set -uo pipefail
command -v Xvfb >/dev/null || { echo "with-xvfb: Xvfb not found (scripts/deps.sh installs xvfb)"; exit 1; }

dir=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" \
  >"$dir/xvfb.log" 2>&1 &
xvfb=$!
cleanup() {
  kill "$xvfb" 2>/dev/null
  wait "$xvfb" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
# The server writes its display number once it accepts clients.
for _ in $(seq 1 200); do
  [ -s "$dir/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.05
done
[ -s "$dir/display" ] || { echo "with-xvfb: Xvfb did not start"; cat "$dir/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n 1 "$dir/display")"

if [[ ${1:-} == */wine64 || ${1:-} == wine64 ]]; then
  # A prefix of its own beside the given one: its server and the processes it
  # starts for the desktop (explorer, on this display) end with the command and
  # never outlive the display or meet the other tests' programs.
  wineserver=$(dirname "$(command -v "$1")")/wineserver
  export WINEPREFIX="${WINEPREFIX:-$HOME/.wine}-display"
  if [ ! -d "$WINEPREFIX" ]; then
    "$1" wineboot --init >/dev/null 2>&1
    "$wineserver" -w
  fi
  "$1" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
  # Chinese window titles and menus in the screenshots: the system font links
  # to a Chinese face that Debian installs (fonts-wqy-microhei).
  "$1" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' \
    /v Tahoma /t REG_MULTI_SZ /d 'wqy-microhei.ttc,WenQuanYi Micro Hei' /f >/dev/null 2>&1
  "$@"
  rc=$?
  "$wineserver" -k
  exit "$rc"
fi
"$@"
