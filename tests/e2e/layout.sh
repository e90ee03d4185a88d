# shellcheck shell=bash
# The client for real in network namespaces of its own, with the devserver and
# two web hosts on the far side. Sourced (not run) by the end-to-end tests, the
# browser tests and the demo, which then call the functions below in order.
#
#   source tests/e2e/layout.sh
#   layout_init PREFIX RUNDIR CLIENT DEVSERVER   names, files and programs of this run
#   layout_up                                    namespaces and links
#   start_web_hosts; make_account; start_devserver; start_bridges
#   client_up                                    the client, until it shows its launch URL
#   forward PORT TARGET [NS]                     127.0.0.1:PORT of NS (default: the
#                                                caller's) reaches TARGET from the client
#   layout_down                                  ends every process, removes every namespace
#
# Layout (every name begins with PREFIX; needs root, iproute2, nftables, socat):
#   PREFIX-cli   the client: "eth0" 10.200.0.2/24, default route via 10.200.0.1.
#                The client's build settings name the lookup, account and
#                analytics services on 127.0.0.1; socat carries those ports over
#                a Unix socket to the devserver, so they never show on eth0.
#                Its control server listens on 127.0.0.1:51943 in here.
#   PREFIX-web   the far side: 10.200.0.1 (the client's gateway), the devserver's
#                services, and on its loopback 10.99.0.1, where both VPN servers
#                listen (the lookup answer AIpList), and the web hosts 1.2.4.8 (in
#                mainland China's address space) and 93.184.216.34 (outside).
#                The servers' address is off the client's link on purpose: only
#                the client's /32 host route keeps their traffic out of the
#                tunnel's 0.0.0.0/1 and 128.0.0.0/1.
#   PREFIX-in, PREFIX-out   the VPN servers' tunnel devices, forwarding and
#                masquerade (devserver/vpn-netns.sh): traffic that leaves the
#                in-China server reaches the web hosts from 100.64.1.1, the
#                out-of-China server's from 100.64.2.1; direct traffic comes
#                from 10.200.0.2. A web host answers "GET /peer" with the
#                address it saw, so every fetch tells which way it went.
# The client's data and lock directories are private to the run (bind mounts
# in the client's own mount namespace). The run's files live in RUNDIR:
# client.log, devserver.log, the account's password in "password".
#
# shellcheck disable=SC2034  # names for the scripts that source this file
# Set by layout_init: cli web nsin nsout (namespace names), china abroad (web
# hosts), gw server client_addr via_in via_out (addresses), user (the account),
# pids (background processes), client_pid.

layout_init() {
  prefix=$1 run=$2 client_bin=$3 devserver_bin=$4
  layout_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  top=$(cd "$layout_dir/../.." && pwd)
  cli=$prefix-cli web=$prefix-web nsin=$prefix-in nsout=$prefix-out
  china=1.2.4.8 abroad=93.184.216.34
  gw=10.200.0.1 server=10.99.0.1 client_addr=10.200.0.2
  via_in=100.64.1.1 via_out=100.64.2.1
  user=${LAYOUT_USER:-e2e@pallowin.test}
  pids=()
  client_pid=
  devserver_pid=
  extra_ns=()
}

# wait_for comes from the scripts' shared helpers.
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

# Background processes are started with `ip netns exec` itself (not these
# functions), so that the pid kept is the program's own.
in_cli() { ip netns exec "$cli" "$@"; }
in_web() { ip netns exec "$web" "$@"; }

# ---- namespaces ----
layout_up() {
  ip netns del "$cli" 2>/dev/null
  bash "$top/devserver/vpn-netns.sh" up "$prefix" --web "$china" --web "$abroad" >/dev/null || return 1
  ip netns add "$cli" || return 1
  ip -n "$cli" link set lo up
  # No IPv6 chatter on the client's outer link: a capture sees only what the
  # client and its gateway send.
  in_cli sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip link add eth0 netns "$cli" type veth peer name cli netns "$web" || return 1
  in_cli sysctl -qw net.ipv6.conf.eth0.disable_ipv6=1
  ip -n "$cli" addr add "$client_addr/24" dev eth0
  ip -n "$cli" link set eth0 up
  ip -n "$cli" route add default via "$gw"
  # Nor from the far end (its router solicitations would come within seconds).
  in_web sysctl -qw net.ipv6.conf.cli.disable_ipv6=1
  ip -n "$web" addr add "$gw/24" dev cli
  ip -n "$web" addr add "$server/32" dev lo
  ip -n "$web" link set cli up
  # The VPN servers listen on every address; their answers to the client must
  # come from the address it sent to, not from the gateway's.
  ip -n "$web" route replace 10.200.0.0/24 dev cli src "$server"
}

# A namespace with nothing but its loopback, ended with the layout (a stand-in
# for the user's own machine in the browser tests).
add_namespace() {
  ip netns del "$1" 2>/dev/null
  ip netns add "$1" || return 1
  extra_ns+=("$1")
  ip -n "$1" link set lo up
}

# ---- far side: web hosts, devserver, bridges ----
start_web_hosts() {
  local a
  for a in "$china" "$abroad"; do
    ip netns exec "$web" socat -T 30 "TCP-LISTEN:80,bind=$a,fork,reuseaddr" \
      "SYSTEM:bash $layout_dir/webhost.sh" 2>>"$run/web.log" &
    pids+=($!)
  done
  wait_for 20 in_web bash -c "exec 3<>/dev/tcp/$abroad/80" 2>/dev/null &&
    wait_for 20 in_web bash -c "exec 3<>/dev/tcp/$china/80" 2>/dev/null
}

admin() { "$devserver_bin" admin --data "$run/devdata" "$@"; }

# make_account [ALLOWANCE]: the account with a new random password (in
# $run/password) and a test allowance (default 1G).
make_account() {
  mkdir -p -m 700 "$run/devdata"
  (umask 077 && head -c 18 /dev/urandom | base64 | tr -d '/+=\n' >"$run/password")
  admin create-user "$user" --test-transfer "${1:-1G}" <"$run/password" >/dev/null
}

start_devserver() {
  rm -f "$run/devdata/ports.json"
  ip netns exec "$web" "$devserver_bin" serve --data "$run/devdata" --host 0.0.0.0 \
    --advertise 127.0.0.1 --vpn-host "$server" --vpn-in-netns "$nsin" --vpn-out-netns "$nsout" \
    --vpn-count-seconds 1 >>"$run/devserver.log" 2>&1 &
  devserver_pid=$!
  pids+=("$devserver_pid")
  wait_for 60 test -s "$run/devdata/ports.json"
}
stop_devserver() {
  kill -TERM "$devserver_pid" 2>/dev/null
  wait_for 60 bash -c "! kill -0 $devserver_pid 2>/dev/null"
}

# bridge FROM_NS PORT TO_NS TARGET: 127.0.0.1:PORT in FROM_NS leads to TARGET
# (host:port) as reached from TO_NS, over a Unix socket in the run's directory
# (one connection on the far side per connection on the near side).
bridge() {
  local from=$1 port=$2 to=$3 target=$4 sock
  sock=$run/bridge-$from-$port.sock
  rm -f "$sock"
  ip netns exec "$to" socat "UNIX-LISTEN:$sock,fork" "TCP:$target" 2>>"$run/socat.log" &
  pids+=($!)
  wait_for 10 test -S "$sock" || return 1
  if [ "$from" = - ]; then
    socat "TCP-LISTEN:$port,bind=127.0.0.1,fork,reuseaddr" "UNIX-CONNECT:$sock" 2>>"$run/socat.log" &
  else
    ip netns exec "$from" socat "TCP-LISTEN:$port,bind=127.0.0.1,fork,reuseaddr" \
      "UNIX-CONNECT:$sock" 2>>"$run/socat.log" &
  fi
  local listener=$!
  pids+=("$listener")
  wait_for 10 listening "$from" "$port" "$listener"
}
# listening NS PORT PID: the listener PID still runs and takes connections.
listening() {
  kill -0 "$3" 2>/dev/null || return 2
  if [ "$1" = - ]; then
    bash -c "exec 3<>/dev/tcp/127.0.0.1/$2" 2>/dev/null
  else
    ip netns exec "$1" bash -c "exec 3<>/dev/tcp/127.0.0.1/$2" 2>/dev/null
  fi
}

# The client's services on its own loopback, carried to the devserver.
start_bridges() {
  local port
  for port in 20016 20017 20018 20019; do
    bridge "$cli" "$port" "$web" "127.0.0.1:$port" || return 1
  done
}

# forward PORT TARGET [NS]: 127.0.0.1:PORT in NS ("-" or none: where the caller
# runs) reaches TARGET as the client's machine reaches it: the control server
# on the client's loopback, or a web host, through the tunnel when it is up.
# The listener stays on loopback.
forward() {
  bridge "${3:--}" "$1" "$cli" "$2"
}

# ---- the client ----
launch_url() { sed -n 's/^Pallowin加速器: \(http[^ ]*\).*/\1/p' "$run/client.log" | tail -1; }

launched_since() { [ "$(grep -c '^Pallowin加速器: ' "$run/client.log")" -gt "$1" ]; }

# Starts the client and waits until it shows a launch URL (launch_url).
client_up() {
  mkdir -p -m 700 "$run/clientdata" "$run/clientlock"
  # Mount points for them: the program's own directories, made as it makes
  # them (0700) when missing, and left in place (another run's client may
  # have its own directories mounted on them).
  mkdir -p /var/lib /run
  [ -d /var/lib/pallowin ] || mkdir -m 700 /var/lib/pallowin 2>/dev/null
  [ -d /run/pallowin ] || mkdir -m 700 /run/pallowin 2>/dev/null
  echo "--- client start" >>"$run/client.log"
  local before
  before=$(grep -c '^Pallowin加速器: ' "$run/client.log")
  # Its own data and lock directories, seen only by this process; no display,
  # so it shows its launch URL instead of opening a browser.
  ip netns exec "$cli" env -u DISPLAY -u WAYLAND_DISPLAY bash -c \
    'mount --bind "$1" /var/lib/pallowin && mount --bind "$2" /run/pallowin && exec "$3"' \
    _ "$run/clientdata" "$run/clientlock" "$client_bin" >>"$run/client.log" 2>&1 &
  client_pid=$!
  wait_for 60 launched_since "$before"
}

# Ends the client with a terminate signal (it disconnects and undoes its
# routes); true when it ended within a minute.
stop_client() {
  [ -n "$client_pid" ] || return 0
  kill -TERM "$client_pid" 2>/dev/null
  local ok=0
  wait_for 60 bash -c "! kill -0 $client_pid 2>/dev/null" && ok=1
  kill -9 "$client_pid" 2>/dev/null
  wait "$client_pid" 2>/dev/null
  client_pid=
  ((ok))
}

# Every process of the run ends and every namespace goes.
layout_down() {
  local pid ns
  [ -n "$client_pid" ] && kill -9 "$client_pid" 2>/dev/null
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}" $client_pid; do
    # A process that has ended is left alone: its number may be another's by now.
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || continue 2; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
  done
  wait 2>/dev/null
  for ns in "$cli" "${extra_ns[@]}"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null
    ip netns del "$ns" 2>/dev/null
  done
  bash "$top/devserver/vpn-netns.sh" down "$prefix" 2>/dev/null
  client_pid='' pids=() extra_ns=()
}
