#!/usr/bin/env bash
# The client for real, in network namespaces of its own: the Linux program
# `pallowin` with its TUN device and routes in a client namespace, the
# devserver (lookup, accounts, the two VPN servers) and two web hosts on the
# far side, driven through the client's control server like the pages drive it.
#
#   tests/e2e/run.sh            build what is needed, run every check, tear down
#
# The layout (the client's namespace, the devserver's and the web hosts') is
# tests/e2e/layout.sh; everything is removed on every exit.
#
# Environment: E2E_BUILD (build directory, default build/linux, preset linux),
# E2E_KEEP_LOGS=1 (keep the run's directory).
set -uo pipefail
cd "$(dirname "$0")/../.."
top=$PWD
build=${E2E_BUILD:-build/linux}

if [ "$(id -u)" != 0 ]; then
  echo "tests/e2e/run.sh: needs root (network namespaces, TUN devices, routes)" >&2
  exit 1
fi
for tool in ip nft socat tcpdump curl jq; do
  command -v "$tool" >/dev/null || {
    echo "tests/e2e/run.sh: $tool is missing (scripts/deps.sh installs it)" >&2
    exit 1
  }
done

# ---- build ----
. scripts/lib.sh
ensure_built -B "$build" linux pallowin pallowin-devserver || exit 1
client_bin=$top/$build/src/Velmar/client/tevWinUI/pallowin
devserver_bin=$top/$build/devserver/devMain/pallowin-devserver
[ -x "$client_bin" ] && [ -x "$devserver_bin" ] || {
  echo "tests/e2e/run.sh: programs not found in $build" >&2
  exit 1
}

# ---- the run's names, files and teardown ----
source tests/e2e/layout.sh
layout_init "pe$(head -c 3 /dev/urandom | od -An -tx1 | tr -d ' \n')" \
  "$(mktemp -d "${TMPDIR:-/tmp}/pallowin-e2e.XXXXXX")" "$client_bin" "$devserver_bin"
jar=$run/cookies
control=http://127.0.0.1:51943
action=$control/?n=Velmar.client.tevWebView.WebView

teardown() {
  trap - EXIT INT TERM
  layout_down
  if [ "${E2E_KEEP_LOGS:-0}" = 1 ]; then
    echo "logs kept in $run"
  else
    rm -rf "$run"
  fi
}
trap teardown EXIT
trap 'exit 130' INT TERM

passed=0 failed=0
pass() {
  passed=$((passed + 1))
  echo "PASS: $*"
}
fail() {
  failed=$((failed + 1))
  echo "FAIL: $*"
}
# check NAME CMD...: PASS when the command succeeds.
check() {
  local name=$1
  shift
  if "$@"; then pass "$name"; else fail "$name"; fi
}
finish() {
  echo "$passed passed, $failed failed"
  ((failed == 0))
  exit
}
# A setup step that must work for anything after it to mean something.
must() {
  local name=$1
  shift
  if "$@"; then
    pass "$name"
  else
    fail "$name"
    [ -f "$run/client.log" ] && { echo "--- client log (end)"; tail -30 "$run/client.log"; }
    [ -f "$run/devserver.log" ] && { echo "--- devserver log (end)"; tail -30 "$run/devserver.log"; }
    finish
  fi
}

# ---- namespaces: the layout, and a counter of what each VPN server forwards ----
make_layout() {
  layout_up || return 1
  local ns
  for ns in "$nsin" "$nsout"; do
    ip netns exec "$ns" nft -f - <<'NFT' || return 1
table ip e2e {
  chain forwarded {
    type filter hook forward priority filter; policy accept;
    counter
  }
}
NFT
  done
}

# ---- the client ----
start_client() {
  client_up || return 1
  # The first page load hands out the control server's page token.
  rm -f "$jar"
  in_cli curl -sS --max-time 30 -o /dev/null -c "$jar" -b "$jar" "$(launch_url)" &&
    grep -q pallowinToken "$jar"
}

# post ACTION [curl args]: one action of the pages, with the page token.
post() {
  local name=$1
  shift
  in_cli curl -sS --max-time 120 -b "$jar" -c "$jar" -X POST "$@" "$action.$name"
}
ui_status() { in_cli curl -sS --max-time 20 -b "$jar" "$action.GetUiStatus"; }
connect_status() { ui_status | jq -r .ConnectStatus 2>/dev/null; }
status_is() { [ "$(connect_status)" = "$1" ]; }

login() {
  local answer
  answer=$(post LoginAction --data-urlencode "UserName=$user" \
    --data-urlencode "Password@$run/password")
  [ "$(jq -r .type <<<"$answer" 2>/dev/null)" = redirect ] || {
    echo "login answered: $answer"
    return 1
  }
}

# connect_mode true|false: the route choice (true: all traffic through the
# tunnel, false: not China) and a connect; waits until connected.
connect_mode() {
  post SetIsChinaNotRouteAction -d "isChinaRoute=$1" -o /dev/null || return 1
  wait_for 90 status_is Connected || {
    echo "status: $(ui_status)"
    return 1
  }
}
disconnect() {
  post DisconnectAction -o /dev/null || return 1
  wait_for 60 status_is DisConnected
}

# ---- what the checks look at ----
routes() { ip -n "$cli" -j route show table main | jq -S -c 'sort_by(.dst, .gateway // "")'; }
links() { ip -n "$cli" -br link | awk '{ print $1, $3 }' | sort; }
addrs() { ip -n "$cli" -br -4 addr | sort; }
tun_dev() { ip -n "$cli" -j route show table main | jq -r '[.[] | select(.gateway == "172.21.0.2")][0].dev // empty'; }
# fetch HOST: the address the web host saw the request come from.
fetch() { in_cli curl -sS --max-time 20 "http://$1/peer"; }
# forwarded NS: bytes of the clients' packets (both ways) that the VPN server
# of that namespace has forwarded between its tunnel device and the web hosts.
forwarded() {
  ip netns exec "$1" nft -j list chain ip e2e forwarded |
    jq '[.nftables[].rule? // empty | .expr[].counter? // empty | .bytes] | add // 0'
}
test_transfer() { admin list | jq -r "select(.Username == \"$user\") | .TestTransfer"; }

has_route() {  # has_route DST GATEWAY METRIC
  routes | jq -e --arg d "$1" --arg g "$2" --argjson m "$3" \
    'any(.[]; .dst == $d and .gateway == $g and (.metric // 0) == $m)' >/dev/null
}
dropped_by() { [ "$(test_transfer)" -le $(($1 - $2)) ]; }
# only_tunnel FILE: every line of a capture's text is UDP between the client
# and port 31004 or 31005 of the servers' address.
only_tunnel() {
  local other c=${client_addr//./\\.} s=${server//./\\.}
  other=$(grep -Ev "^[0-9:.]+ IP ($c\.[0-9]+ > $s\.3100[45]|$s\.3100[45] > $c\.[0-9]+): UDP, length [0-9]+\$" "$1")
  [ -z "$other" ] || {
    echo "  other packets: $(head -5 <<<"$other")"
    return 1
  }
}
has_dst() { routes | jq -e --arg d "$1" 'any(.[]; .dst == $d)' >/dev/null; }
not() { ! "$@"; }
default_route() { routes | jq -c '[.[] | select(.dst == "default")]'; }
route_dev() { ip -n "$cli" -j route get "$1" | jq -r '.[0].dev'; }

same_as_before() {  # same_as_before WHAT: the route table, links and addresses of the start
  local ok=0
  [ "$(routes)" = "$routes0" ] || {
    echo "  routes now:    $(routes)"
    echo "  routes before: $routes0"
    ok=1
  }
  [ "$(links)" = "$links0" ] || {
    echo "  links now: $(links | tr '\n' ';') before: $(tr '\n' ';' <<<"$links0")"
    ok=1
  }
  [ "$(addrs)" = "$addrs0" ] || ok=1
  return $ok
}

# ================= the run =================
echo "e2e: namespaces $prefix-*, files $run"
must "namespaces up" make_layout
must "web hosts answer on the far side" start_web_hosts
must "test account made" make_account
must "devserver serves (lookup, accounts, VPN servers at $server:31004/31005)" start_devserver
must "the client's service addresses lead to the devserver" start_bridges
must "client starts and hands out its page token" start_client
routes0=$(routes) links0=$(links) addrs0=$(addrs)
default0=$(default_route)
check "without the tunnel the abroad host is reached directly" test "$(fetch $abroad)" = "$client_addr"
must "login over the account service" login

# (1) All traffic through the tunnel.
in0=$(forwarded "$nsin") out0=$(forwarded "$nsout")
must "all-pass: connects" connect_mode true
check "all-pass: 0.0.0.0/1 via 172.21.0.2 metric 30" has_route 0.0.0.0/1 172.21.0.2 30
check "all-pass: 128.0.0.0/1 via 172.21.0.2 metric 30" has_route 128.0.0.0/1 172.21.0.2 30
check "all-pass: the default route is unchanged" test "$(default_route)" = "$default0"
check "all-pass: the servers' address goes around the tunnel" test "$(route_dev $server)" = eth0
peer=$(fetch $abroad)
check "all-pass: the abroad host answers through the out-of-China server ($peer)" test "$peer" = "$via_out"
peer=$(fetch $china)
check "all-pass: the China host answers through the in-China server ($peer)" test "$peer" = "$via_in"
check "all-pass: both servers forwarded traffic" \
  test "$(forwarded "$nsin")" -gt "$in0" -a "$(forwarded "$nsout")" -gt "$out0"
check "all-pass: the status shown is Connected" status_is Connected
must "all-pass: disconnects" disconnect
check "after disconnect: routes, links and addresses exactly as before" same_as_before
check "after disconnect: the abroad host is reached directly again" test "$(fetch $abroad)" = "$client_addr"

# (2) Only traffic abroad through the tunnel.
must "not-China: connects" connect_mode false
tun=$(tun_dev)
check "not-China: the abroad host is routed into the tunnel" test -n "$tun" -a "$(route_dev $abroad)" = "$tun"
check "not-China: the China host stays on the outer link" test "$(route_dev $china)" = eth0
check "not-China: no all-traffic routes" not has_dst 0.0.0.0/1
check "not-China: the default route is unchanged" test "$(default_route)" = "$default0"
in0=$(forwarded "$nsin") out0=$(forwarded "$nsout")
peer=$(fetch $china)
check "not-China: the China host is reached directly ($peer)" test "$peer" = "$client_addr"
check "not-China: the in-China server forwarded nothing for it" test "$(forwarded "$nsin")" = "$in0"
peer=$(fetch $abroad)
check "not-China: the abroad host answers through the out-of-China server ($peer)" test "$peer" = "$via_out"
check "not-China: the out-of-China server's counters moved" test "$(forwarded "$nsout")" -gt "$out0"
must "not-China: disconnects" disconnect
check "after disconnect (not-China): routes, links and addresses exactly as before" same_as_before

# (3) A client killed while connected: the next start undoes what it left.
must "kill -9: connects" connect_mode true
kill -9 "$client_pid"
wait "$client_pid" 2>/dev/null
client_pid=
# The kernel takes the TUN device and its routes with the process; the
# servers' host route through the gateway stays until the journal is replayed.
check "kill -9: the servers' host route was left behind" has_dst "$server"
must "kill -9: the client starts again" start_client
check "kill -9 then start: routes, links and addresses exactly as before" same_as_before
check "kill -9 then start: the abroad host is reached directly" test "$(fetch $abroad)" = "$client_addr"

# (4) and (5): the account pays for what it downloads, and the outer link
# carries nothing but the tunnel.
must "traffic: connects" connect_mode true
# Immediate mode: without it the kernel hands packets over in blocks, and the
# last block (the China fetch just before the stop) is lost at the interrupt.
ip netns exec "$cli" tcpdump -i eth0 -nn -U --immediate-mode -Z root -w "$run/outer.pcap" 2>"$run/tcpdump.log" &
capture_pid=$!
pids+=($capture_pid)
must "capture: listens on the client's outer link" wait_for 30 grep -q "listening on" "$run/tcpdump.log"
t0=$(test_transfer)
size=$(in_cli curl -sS --max-time 120 -o /dev/null -w '%{size_download}' "http://$abroad/bytes/4000000")
check "traffic: 4000000 bytes downloaded through the tunnel ($size)" test "$size" = 4000000
check "traffic: the China host answers through the in-China server" test "$(fetch $china)" = "$via_in"
check "traffic: the account's figure dropped by at least the bytes downloaded" \
  wait_for 30 dropped_by "$t0" 4000000
echo "  figure: $t0 -> $(test_transfer)"
sleep 0.5  # the last packets reach the file before the stop
kill -INT "$capture_pid"
wait "$capture_pid" 2>/dev/null
tcpdump -nn -r "$run/outer.pcap" 2>/dev/null | grep -v ' ARP, ' >"$run/outer.txt"
check "capture: packets of both servers' ports on the outer link" \
  bash -c "grep -q '\.31004[: ]' '$run/outer.txt' && grep -q '\.31005[: ]' '$run/outer.txt'"
check "capture: nothing on the outer link but UDP between the client and the servers" only_tunnel "$run/outer.txt"

# (6) The servers stop answering and come back: the client reconnects by itself.
must "outage: the devserver stops" stop_devserver
in_cli curl -sS --max-time 3 -o /dev/null "http://$abroad/peer" 2>/dev/null
check "outage: the status shown turns to Connecting" wait_for 60 status_is Connecting
sleep 3
check "outage: the status stays Connecting while the servers are away" status_is Connecting
must "outage: the devserver starts again" start_devserver
check "outage over: the client reconnects by itself" wait_for 120 status_is Connected
check "outage over: the abroad host answers through the tunnel again" test "$(fetch $abroad)" = "$via_out"
must "outage over: disconnects" disconnect
check "after the outage and disconnect: routes, links and addresses exactly as before" same_as_before
check "the client ends on a signal" stop_client

finish
