#!/usr/bin/env bash
# The demo as a user meets it: scripts/demo.sh on a terminal of its own, in a
# network namespace that stands for this machine (so its loopback ports never
# meet another run's). The user's steps go through the ports it opens: the
# launch URL shown, the account shown, a connect, the test web host through
# the tunnel; Enter for a new launch URL; Ctrl-C, after which nothing of the
# demo is left (namespaces, listeners, processes, files). Needs root.
#
# Environment: DEMO_BUILD (build directory, default build/linux, preset linux).
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
top=$PWD
build=${DEMO_BUILD:-build/linux}

if [ "$(id -u)" != 0 ]; then
  echo "tests/demo/run.sh: needs root (network namespaces, TUN devices, routes)" >&2
  exit 1
fi
for tool in ip nft socat ss curl jq script; do
  command -v "$tool" >/dev/null || {
    echo "tests/demo/run.sh: $tool is missing (scripts/deps.sh installs it)" >&2
    exit 1
  }
done
. scripts/lib.sh
ensure_built -B "$build" linux pallowin pallowin-devserver || exit 1

prefix=pd$(head -c 3 /dev/urandom | od -An -tx1 | tr -d ' \n')
machine=$prefix-machine
work=$(mktemp -d "${TMPDIR:-/tmp}/pallowin-demotest.XXXXXX")
out=$work/terminal
jar=$work/cookies
action='http://127.0.0.1:51943/?n=Velmar.client.tevWebView.WebView'
demo_pid=

teardown() {
  trap - EXIT INT TERM
  exec 3>&- 2>/dev/null
  if [ -n "$demo_pid" ] && kill -0 "$demo_pid" 2>/dev/null; then
    kill -TERM "$demo_pid"
    for _ in $(seq 100); do kill -0 "$demo_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$demo_pid" 2>/dev/null
  fi
  wait 2>/dev/null
  # What a broken demo may have left: its namespaces and whatever runs in them.
  local ns
  for ns in $(ip netns list | awk '{ print $1 }' | grep "^$prefix-"); do
    ip netns pids "$ns" | xargs -r kill -9 2>/dev/null
    ip netns del "$ns"
  done
  rm -rf "$work"
}
trap teardown EXIT
trap 'exit 130' INT TERM

passed=0 failed=0
check() {  # check NAME CMD...
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "PASS: $name"
  else
    failed=$((failed + 1))
    echo "FAIL: $name"
    return 1
  fi
}
finish() {
  echo "$passed passed, $failed failed"
  ((failed == 0))
  exit
}
must() {
  check "$@" || {
    echo "--- the demo's terminal (end)"
    tail -30 "$out" | tr -d '\r'
    finish
  }
}

# What the user does, from this machine's side.
on_machine() { ip netns exec "$machine" "$@"; }
shown() { tr -d '\r' <"$out"; }
launch_urls() { shown | grep -oE 'http://127\.0\.0\.1:51943/launch/[0-9A-Za-z]+'; }
seen() { shown | grep -q "$1"; }
login() {
  local url=$1 account password answer
  account=$(shown | sed -n 's/^ *2\. Log in: *\([^ ]*\)$/\1/p')
  password=$(shown | sed -n 's/^ *password \(.*\)$/\1/p')
  [ -n "$account" ] && [ -n "$password" ] || return 1
  rm -f "$jar"
  [ "$(on_machine curl -sS -o /dev/null -w '%{http_code}' -c "$jar" -b "$jar" "$url")" = 302 ] || return 1
  answer=$(on_machine curl -sS -b "$jar" -c "$jar" -X POST --data-urlencode "UserName=$account" \
    --data-urlencode "Password=$password" "$action.LoginAction")
  [ "$(jq -r .type <<<"$answer")" = redirect ]
}
status_is() {
  [ "$(on_machine curl -sS --max-time 10 -b "$jar" "$action.GetUiStatus" | jq -r .ConnectStatus)" = "$1" ]
}
connect() {
  on_machine curl -sS --max-time 120 -o /dev/null -b "$jar" -X POST "$action.ConnectAction" &&
    wait_for 60 status_is Connected
}
peer() { on_machine curl -sS --max-time 20 "http://127.0.0.1:$1/peer"; }
nothing_left() {
  local left=0 ns files
  ns=$(ip netns list | awk '{ print $1 }' | grep "^$prefix-" | grep -vx "$machine")
  [ -z "$ns" ] || { echo "  namespaces left: $(tr '\n' ' ' <<<"$ns")"; left=1; }
  [ -z "$(on_machine ss -Hltn)" ] || { echo "  listeners left: $(on_machine ss -Hltn | tr '\n' ' ')"; left=1; }
  # The devserver and the bridges name the namespaces; the client is its program.
  if pgrep -f "$prefix-" >/dev/null || pgrep -xf "$top/$build/src/Velmar/client/tevWinUI/pallowin" >/dev/null; then
    echo "  processes left: $(pgrep -af "$prefix-|$top/$build/src/Velmar/client/tevWinUI/pallowin" | tr '\n' ' ')"
    left=1
  fi
  files=$(shown | sed -n 's/^demo: starting (namespaces [^ ]*, files in \(.*\))$/\1/p')
  [ -n "$files" ] || { echo "  the demo did not name its files"; left=1; }
  [ -z "$files" ] || [ ! -e "$files" ] || { echo "  files left: $files"; left=1; }
  return $left
}

# ---- the run ----
ip netns add "$machine" && ip -n "$machine" link set lo up || {
  echo "FAIL: the stand-in for this machine"
  exit 1
}
mkfifo "$work/keys"
# A terminal of its own: Enter and Ctrl-C typed into it reach the demo as they
# do from a user's keyboard (Ctrl-C as an interrupt, which a background job
# of this script would otherwise ignore from its start). Only the network
# namespace is the stand-in's: the demo's own namespaces are made and removed
# in this mount namespace, as on a machine of its own.
nsenter --net="/run/netns/$machine" env --default-signal=INT DEMO_BUILD="$build" DEMO_PREFIX="$prefix" \
  script -qfec "bash $top/scripts/demo.sh" /dev/null <"$work/keys" >"$out" 2>&1 &
demo_pid=$!
exec 3>"$work/keys"

must "the demo starts and shows what to do" wait_for 120 seen "Ctrl-C: end"
first=$(launch_urls | tail -1)
check "it shows the test web hosts and a file to download" \
  bash -c "grep -q 'http://127.0.0.1:51980/bytes/[0-9]' '$out' && grep -q 'http://127.0.0.1:51981/' '$out'"
check "before connecting the web host sees the client's own address" test "$(peer 51980)" = 10.200.0.2
must "the launch URL and the account shown log in" login "$first"
check "the launch URL shown is good once only" \
  test "$(on_machine curl -sS -o /dev/null -w '%{http_code}' "$first")" = 403
must "connect through the forwarded port" connect
check "connected: the web host outside China sees the out-of-China server" test "$(peer 51980)" = 100.64.2.1
size=$(on_machine curl -sS --max-time 60 -o /dev/null -w '%{size_download}' http://127.0.0.1:51980/bytes/4000000)
check "connected: the file shown downloads ($size bytes)" test "$size" = 4000000

printf '\n' >&3
must "Enter: a new launch URL" wait_for 90 bash -c "[ \$(grep -c 'demo: open http' '$out') -ge 1 ]"
second=$(launch_urls | tail -1)
check "the new launch URL differs from the first" test -n "$second" -a "$second" != "$first"
check "the client started again: the new launch URL logs in" login "$second"
check "the client started again: disconnected, the web host is reached directly" \
  bash -c "[ \"\$(ip netns exec '$machine' curl -sS --max-time 20 http://127.0.0.1:51980/peer)\" = 10.200.0.2 ]"

printf '\003' >&3
check "Ctrl-C: the demo says it is ending" wait_for 20 seen "demo: ending"
check "Ctrl-C: the demo says it has ended" wait_for 120 seen "demo: ended"
check "Ctrl-C: the demo's terminal closes" wait_for 20 bash -c "! kill -0 $demo_pid 2>/dev/null"
wait "$demo_pid" 2>/dev/null
status=$?
demo_pid=
check "Ctrl-C: the demo ends as interrupted (status $status)" test "$status" = 130
must "nothing of the demo is left" nothing_left
finish
