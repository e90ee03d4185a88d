#!/usr/bin/env bash
# Name lookup round trips against the devserver on loopback: a release devserver
# on a fresh temporary data directory and free ports, then the lookup benchmark
# (one sealed call; the whole client lookup with 1 and 4 endpoints).
#
#   bash bench/lookup.sh [build-dir]      (default build/linux-release)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
build=${1:-build/linux-release}
ensure_built -B "$build" -DPALLOWIN_BENCH=ON linux-release pallowin-devserver qorDnsClient_bench
server=$build/devserver/devMain/pallowin-devserver
bench=$build/src/Velmar/qorDns/qorDnsClient/qorDnsClient_bench

data=$(mktemp -d "${TMPDIR:-/tmp}/pallowin-bench-lookup.XXXXXX")
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf -- "$data"
}
trap cleanup EXIT

"$server" serve --data "$data" --account-port 0 --lookup-port 0 --collect-port 0 --web-port 0 \
  >"$data/log" 2>&1 &
pid=$!
for _ in $(seq 100); do [ -f "$data/ports.json" ] && break; sleep 0.1; done
lookup=$(sed -n 's/.*"Lookup":\([0-9]*\).*/\1/p' "$data/ports.json")

echo "cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg)"
PALLOWIN_LOOKUP_URL="http://127.0.0.1:$lookup/" "$bench" --benchmark_min_time=2
