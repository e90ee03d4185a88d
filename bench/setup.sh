#!/usr/bin/env bash
# Set-up times of our tunnel, in network namespaces (needs root):
#   - the not-China list (every route of it) installed and removed through
#     our route code on a fresh tunnel device, 5 rounds;
#   - connect to "Connected" (both links authenticated, device and routes in)
#     and disconnect to "DisConnected", <cycles> times, with all traffic and
#     with the not-China list, in the namespace layout of bench/tunnel.sh.
#
#   bash bench/setup.sh [build-dir] [cycles]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/linux-release}
cycles=${2:-10}
bin=$build/bench/pallowin-tunnel-bench
. scripts/lib.sh
[ -x "$bin" ] || ensure_built -B "$build" linux-release pallowin-tunnel-bench
ns=pwr-routes
trap 'ip netns del $ns 2>/dev/null || true' EXIT
echo "2 cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
ip netns del $ns 2>/dev/null || true
ip netns add $ns
ip -n $ns link set lo up
ip netns exec $ns "$bin" routes --rounds 5
ip netns del $ns
for notChina in 0 1; do
  PALLOWIN_BUILD=$build PALLOWIN_CYCLES=$cycles PALLOWIN_NOT_CHINA=$notChina \
    bash bench/tunnel.sh 1 pallowin | grep -E 'pallowin (connect|disconnect)'
done
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
