#!/usr/bin/env bash
# Logins per second against the devserver on loopback: a release devserver on a
# fresh temporary data directory and free ports, one account, and the load
# client (the client's own call code, a new connection per call) at several
# thread counts. "login" costs one argon2id hash on the service per call;
# "refresh" (GetFrontUserInfo with the session key) costs none.
#
#   bash bench/remote.sh [build-dir] [seconds]     (default build/linux-release, 5)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
build=${1:-build/linux-release}
seconds=${2:-5}
ensure_built -B "$build" linux-release pallowin-devserver pallowin-devserver-load
server=$build/devserver/devMain/pallowin-devserver
load=$build/devserver/devLoad/pallowin-devserver-load

data=$(mktemp -d "${TMPDIR:-/tmp}/pallowin-bench-remote.XXXXXX")
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf -- "$data"
}
trap cleanup EXIT

password=$(head -c 12 /dev/urandom | base64)
printf '%s\n' "$password" | "$server" admin --data "$data" create-user load@pallowin.test >/dev/null
"$server" serve --data "$data" --account-port 0 --lookup-port 0 --collect-port 0 --web-port 0 \
  >"$data/log" 2>&1 &
pid=$!
for _ in $(seq 100); do [ -f "$data/ports.json" ] && break; sleep 0.1; done
account=127.0.0.1:$(sed -n 's/.*"Account":\([0-9]*\).*/\1/p' "$data/ports.json")

echo "cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg)"
for function in login refresh; do
  for threads in 1 2 4 8; do
    printf '%s\n' "$password" |
      "$load" --account "$account" --user load@pallowin.test --function "$function" \
        --threads "$threads" --seconds "$seconds"
  done
done
