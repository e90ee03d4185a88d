#!/usr/bin/env bash
# Our tunnel between the namespaces of bench/tunnel.sh: the devserver's VPN
# server core in pwb-b (its tunnel device there, 172.21.0.2/16) and the Linux
# client in pwb-a (state machine, session, both links, real TUN device
# 172.21.0.1 and its routes), talking over the veth link 10.77.0.1 <-> 10.77.0.2.
#
# The client tunnels public destinations and the server's own tunnel address
# only (private networks stay out of the tunnel), so the inner pair is
# 172.21.0.1 -> 172.21.0.2 rather than 10.78.0.1 -> 10.78.0.2; start writes the
# address to measure to <workdir>/pallowin.addr. MTU 1399 as the other tunnels.
#
#   bash bench/peers/pallowin-tunnel.sh start|stop <workdir>
#
# The program is bench/tunnelPeer.cpp from the linux-release build
# (PALLOWIN_BUILD=<dir> picks another); start builds it when it is missing.
# PALLOWIN_CYCLES (default 5) connect/disconnect cycles are timed first;
# PALLOWIN_NOT_CHINA=1 installs the not-China list instead of the two halves.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
cmd=${1:-}
work=${2:-}
[ -n "$cmd" ] && [ -d "$work" ] || { echo "usage: $0 start|stop <workdir>" >&2; exit 2; }
build=${PALLOWIN_BUILD:-build/linux-release}
bin=$build/bench/pallowin-tunnel-bench
A="ip netns exec pwb-a"
B="ip netns exec pwb-b"

stop_pid() {  # stop_pid <pid file>
  [ -f "$1" ] || return 0
  local pid
  pid=$(cat "$1")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$1"
}

case "$cmd" in
  start)
    [ -x "$bin" ] || ensure_built -B "$build" linux-release pallowin-tunnel-bench
    # The client routes its servers around the tunnel through the default gateway.
    $A ip route replace default via 10.77.0.2
    $B "$bin" server pwb-b 10.77.0.2 31004 31005 >"$work/pallowin-server.log" 2>&1 &
    echo $! >"$work/pallowin-server.pid"
    for _ in $(seq 100); do grep -q '^listening' "$work/pallowin-server.log" && break; sleep 0.05; done
    grep -q '^listening' "$work/pallowin-server.log" || { cat "$work/pallowin-server.log" >&2; exit 1; }
    mkdir -p "$work/pallowin-journal"
    mode=()
    [ "${PALLOWIN_NOT_CHINA:-0}" = 1 ] && mode=(--not-china)
    $A "$bin" client "$work/pallowin-journal" 10.77.0.2:31004 10.77.0.2:31005 "${mode[@]}" \
      --cycles "${PALLOWIN_CYCLES:-5}" >"$work/pallowin-client.log" 2>&1 &
    echo $! >"$work/pallowin-client.pid"
    for _ in $(seq 300); do grep -q '^connected' "$work/pallowin-client.log" && break; sleep 0.05; done
    grep -q '^connected' "$work/pallowin-client.log" || { cat "$work/pallowin-client.log" >&2; exit 1; }
    grep -E '^(connect|disconnect)' "$work/pallowin-client.log" | sed 's/^/  pallowin /'
    echo 172.21.0.2 >"$work/pallowin.addr"
    ;;
  stop)
    stop_pid "$work/pallowin-client.pid"
    stop_pid "$work/pallowin-server.pid"
    grep -E '^out-of-China' "$work/pallowin-server.log" | sed 's/^/  pallowin /' || true
    grep -E '^error' "$work/pallowin-client.log" | head -5 | sed 's/^/  pallowin client /' || true
    ;;
  *)
    echo "usage: $0 start|stop <workdir>" >&2
    exit 2
    ;;
esac
