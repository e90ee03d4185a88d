#!/usr/bin/env bash
# The demo: the Linux client for real, in network namespaces of its own, so the
# tunnel never reroutes this machine's traffic (tests/e2e/layout.sh): the
# devserver with its two VPN servers and two test web hosts on the far side.
# This machine reaches, on its loopback only:
#   http://127.0.0.1:51943   the client's pages (enter through the launch URL shown)
#   http://127.0.0.1:51980   the test web host outside China, as the client's
#                            machine reaches it (through the tunnel once connected)
#   http://127.0.0.1:51981   the test web host in China
# Enter shows a new launch URL (the client starts again); Ctrl-C ends the demo
# and removes every namespace, route, file and process it made.
#
# Environment: DEMO_BUILD (build directory, default build/linux-release),
# DEMO_WEB_PORT (default 51980; the China host takes the next port),
# DEMO_ALLOWANCE (the demo account's test traffic, default 1G), DEMO_PREFIX
# (the namespaces' prefix, default pallowin-demo; a demo left over under the
# same prefix is replaced).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
top=$PWD
build=${DEMO_BUILD:-build/linux-release}
web_port=${DEMO_WEB_PORT:-51980}
china_port=$((web_port + 1))

if [ "$(id -u)" != 0 ]; then
  echo "scripts/demo.sh: needs root (network namespaces, a TUN device, routes): sudo bash $0" >&2
  exit 1
fi
client_bin=$top/$build/src/Velmar/client/tevWinUI/pallowin
devserver_bin=$top/$build/devserver/devMain/pallowin-devserver
[ -x "$client_bin" ] && [ -x "$devserver_bin" ] || {
  echo "scripts/demo.sh: build the linux-release preset first (scripts/run.sh)" >&2
  exit 1
}
for tool in ip nft socat ss; do
  command -v "$tool" >/dev/null || {
    echo "scripts/demo.sh: $tool is missing (scripts/deps.sh installs it)" >&2
    exit 1
  }
done
for port in 51943 "$web_port" "$china_port"; do
  if [ -n "$(ss -Hltn "sport = :$port")" ]; then
    echo "scripts/demo.sh: port $port of this machine is taken; end what listens there first" >&2
    exit 1
  fi
done

LAYOUT_USER=${DEVSERVER_DEMO_USER:-demo@pallowin.test}
source tests/e2e/layout.sh
layout_init "${DEMO_PREFIX:-pallowin-demo}" "$(mktemp -d "${TMPDIR:-/tmp}/pallowin-demo.XXXXXX")" \
  "$client_bin" "$devserver_bin"

cleanup() {
  # Nothing cuts the cleanup short: a second Ctrl-C, the terminal going away.
  trap '' INT TERM HUP
  trap - EXIT
  echo
  echo "demo: ending the client, the devserver and the namespaces"
  stop_client
  layout_down
  rm -rf "$run"
  echo "demo: ended"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() {  # step WHAT CMD...: one step of the start; the demo ends when it fails
  local what=$1
  shift
  "$@" && return 0
  echo "demo: $what failed" >&2
  for f in client.log devserver.log socat.log web.log; do
    [ -s "$run/$f" ] && { echo "--- $f (end)" >&2; tail -15 "$run/$f" >&2; }
  done
  exit 1
}

echo "demo: starting (namespaces $prefix-*, files in $run)"
step "making the namespaces" layout_up
step "starting the test web hosts" start_web_hosts
step "making the demo account" make_account "${DEMO_ALLOWANCE:-1G}"
step "starting the devserver" start_devserver
step "linking the client's services to the devserver" start_bridges
step "starting the client" client_up
step "opening 127.0.0.1:51943 to the client's pages" forward 51943 127.0.0.1:51943
step "opening 127.0.0.1:$web_port to the test web host" forward "$web_port" "$abroad:80"
step "opening 127.0.0.1:$china_port to the test web host in China" forward "$china_port" "$china:80"

cat <<EOF

==================================================================
 Pallowin加速器 demo

 1. Open the client's pages (good once, within a minute):
      $(launch_url)
 2. Log in:  $user
    password $(cat "$run/password")
 3. Press 启动加速 (start). The switch 国内访问加速 chooses whether
    traffic to China goes through the tunnel too.
 4. Browse the test web host as the client's machine does:
      http://127.0.0.1:$web_port/             (outside China)
      http://127.0.0.1:$china_port/             (in China)
    Each page names the address it saw you come from; download
      http://127.0.0.1:$web_port/bytes/50000000
    and the figure 剩余流量 drops (the panel reloads every minute,
    or reload the page).

 Enter: a new launch URL (the client starts again).  Ctrl-C: end.
==================================================================
EOF

# The client also ends from its pages (the exit action): then Enter starts it again.
# Without a terminal to read from, only a signal ends the demo.
terminal=0
[ -t 0 ] && terminal=1
# From here a signal only ends the loop; the cleanup runs outside the signal's
# handler (bash 5.2 has been seen to crash when it ran inside one that
# interrupted `read -t`).
stop=0
trap 'stop=1' INT TERM
while ((!stop)); do
  if [ -n "$client_pid" ] && ! kill -0 "$client_pid" 2>/dev/null; then
    wait "$client_pid" 2>/dev/null
    client_pid=
    echo "demo: the client has ended; Enter starts it again, Ctrl-C ends the demo"
  fi
  if ((terminal)); then
    if read -r -t 1 _; then
      stop_client
      step "starting the client" client_up
      echo "demo: open $(launch_url)  (good once, within a minute)"
    fi
  else
    sleep 1 &
    wait $!
  fi
done
exit 130
