#!/usr/bin/env bash
# The pages of the real Linux client in chromium, as the demo shows them: the
# client, the devserver and the web hosts in the namespaces of
# tests/e2e/layout.sh, and the browser in one more namespace that stands for
# the user's machine, where the client's pages (127.0.0.1:51943) and the two
# web hosts (127.0.0.1:51980 outside China, :51981 in China) are forwarded to
# its loopback exactly as scripts/demo.sh forwards them to this machine's.
# Screenshots (690 x 590) go to artifacts/browser/. Needs root.
#
# Environment: BROWSER_BUILD (build directory, default build/linux, preset
# linux), BROWSER_KEEP_LOGS=1 (keep the run's directory).
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
top=$PWD
build=${BROWSER_BUILD:-build/linux}

if [ "$(id -u)" != 0 ]; then
  echo "tests/browser/run.sh: needs root (network namespaces, TUN devices, routes)" >&2
  exit 1
fi
if [ ! -f third_party/npm/node_modules/playwright-core/package.json ] || [ ! -x /usr/bin/chromium ]; then
  bash scripts/deps.sh || exit 1
fi
for tool in ip nft socat node; do
  command -v "$tool" >/dev/null || {
    echo "tests/browser/run.sh: $tool is missing (scripts/deps.sh installs it)" >&2
    exit 1
  }
done

. scripts/lib.sh
ensure_built -B "$build" linux pallowin pallowin-devserver || exit 1

LAYOUT_USER=browser@pallowin.test
source tests/e2e/layout.sh
layout_init "pb$(head -c 3 /dev/urandom | od -An -tx1 | tr -d ' \n')" \
  "$(mktemp -d "${TMPDIR:-/tmp}/pallowin-browser.XXXXXX")" \
  "$top/$build/src/Velmar/client/tevWinUI/pallowin" "$top/$build/devserver/devMain/pallowin-devserver"
desk=$prefix-desk
allowance=$((200 << 20))

teardown() {
  trap - EXIT INT TERM
  layout_down
  if [ "${BROWSER_KEEP_LOGS:-0}" = 1 ]; then
    echo "logs kept in $run"
  else
    rm -rf "$run"
  fi
}
trap teardown EXIT
trap 'exit 130' INT TERM

must() {  # must WHAT CMD...: a step of the set-up
  local what=$1
  shift
  "$@" && return 0
  echo "FAIL setup: $what"
  for f in client.log devserver.log socat.log; do
    [ -s "$run/$f" ] && { echo "--- $f (end)"; tail -20 "$run/$f"; }
  done
  exit 1
}

must "namespaces" layout_up
must "the user's machine" add_namespace "$desk"
must "web hosts" start_web_hosts
must "test account" make_account 200M
must "devserver" start_devserver
must "the client's services" start_bridges
must "the client starts and shows its launch URL" client_up
must "the pages on the user's machine" forward 51943 127.0.0.1:51943 "$desk"
must "the web host outside China on the user's machine" forward 51980 "$abroad:80" "$desk"
must "the web host in China on the user's machine" forward 51981 "$china:80" "$desk"

rm -rf artifacts/browser
mkdir -p artifacts/browser
ip netns exec "$desk" env LAUNCH_URL="$(launch_url)" ACCOUNT="$user" PASSWORD_FILE="$run/password" \
  WEB=http://127.0.0.1:51980 CHINA_WEB=http://127.0.0.1:51981 CLIENT_PID="$client_pid" DEVSERVER_PID="$devserver_pid" \
  SHOTS="$top/artifacts/browser" ALLOWANCE="$allowance" node tests/browser/run.js
rc=$?
if [ "$rc" != 0 ]; then
  echo "--- client log (end)"
  tail -30 "$run/client.log"
fi
exit "$rc"
