#!/usr/bin/env bash
# The development service stack on this machine: name lookup, account service,
# analytics collector, web site and the two VPN servers, on loopback.
#
#   scripts/devserver.sh start [script options] [serve options]
#                           build if needed, start in the background, print the ports
#   scripts/devserver.sh run [script options] [serve options]
#                           the same in the foreground (Ctrl-C stops it)
#   scripts/devserver.sh stop        stop the background one (a temporary data directory goes too)
#   scripts/devserver.sh status      print the ports of the running one
#   scripts/devserver.sh admin <command> ...   accounts (pallowin-devserver admin)
#
# Script options (before the serve options):
#   --temp          a fresh temporary data directory (accounts database, session key)
#   --free-ports    every service on a free port instead of the build settings' ports
#   --demo          make sure the demo account exists and print its password here
#                   (on the terminal only; never into the log). The password is
#                   $DEVSERVER_DEMO_PASSWORD when set, else a new random one each start.
#   --no-vpn-netns  no namespaces for the VPN servers: they authenticate and keep
#                   sessions but drop the tunnelled packets. Without root this is
#                   the default; as root the servers' tunnel devices live in the
#                   namespaces pallowin-dev-in / pallowin-dev-out, which forward
#                   and masquerade to the web hosts in pallowin-dev-web
#                   (devserver/vpn-netns.sh; addresses $DEVSERVER_WEB_HOSTS).
# Serve options: --host, --advertise, --account-port N, --lookup-port N,
# --collect-port N, --web-port N, --vpn-host, --answer NAME=VALUE, --threads N,
# --vpn on|off, --vpn-in-port N, --vpn-out-port N (see `pallowin-devserver help`).
# Without them the ports are the build settings' (devAccountPort, devLookupPort,
# devCollectPort, devWebPort, devVpnInChinaPort, devVpnOutChinaPort in cmake/settings).
#
# Environment: DEVSERVER_DATA (data directory, default /var/lib/pallowin-devserver),
# DEVSERVER_BUILD (build directory, default build/linux-release),
# DEVSERVER_DEMO_USER (default demo@pallowin.test), DEVSERVER_DEMO_PASSWORD,
# DEVSERVER_WEB_HOSTS (web host addresses behind the VPN servers, default
# "203.0.113.80 1.2.4.8": one abroad, one in China).
# Example: echo 'secret' | scripts/devserver.sh admin create-user me@example.com --test-transfer 1G
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
umask 077  # the data directory holds the accounts database, the session secret and the log
build=${DEVSERVER_BUILD:-build/linux-release}
bin=$build/devserver/devMain/pallowin-devserver
demo_user=${DEVSERVER_DEMO_USER:-demo@pallowin.test}
netns_prefix=pallowin-dev
web_hosts=${DEVSERVER_WEB_HOSTS:-203.0.113.80 1.2.4.8}
# Where a background instance started with --temp left its data directory, so
# that stop, status and admin find it.
current=${TMPDIR:-/tmp}/pallowin-devserver-$(id -u).current
if [ -n "${DEVSERVER_DATA:-}" ]; then
  data=$DEVSERVER_DATA
elif [ -f "$current" ] && [ -d "$(cat "$current")" ]; then
  data=$(cat "$current")
else
  data=/var/lib/pallowin-devserver
fi

build_if_needed() {
  local preset=linux
  [ "$build" != build/linux-release ] || preset=linux-release
  ensure_built -B "$build" "$preset" pallowin-devserver || exit 1
}

pidfile() { echo "$data/devserver.pid"; }

running_pid() {
  [ -f "$(pidfile)" ] || return 1
  local pid
  pid=$(cat "$(pidfile)")
  kill -0 "$pid" 2>/dev/null || return 1
  echo "$pid"
}

print_ports() {
  local ports
  ports=$(cat "$data/ports.json")
  echo "devserver data directory: $data"
  echo "ports: $ports"
  local lookup
  lookup=$(sed -n 's/.*"Lookup":\([0-9]*\).*/\1/p' <<<"$ports")
  echo "client setting: -DPALLOWIN_ProxyServerUrlList=http://127.0.0.1:$lookup/"
}

# The script's own options; the rest goes to `serve`.
temp=0 free=0 demo=0 vpn_netns=1
[ "$(id -u)" = 0 ] || vpn_netns=0
serve_args=()
parse_options() {
  while [ $# -gt 0 ]; do
    case "$1" in
      --temp) temp=1 ;;
      --free-ports) free=1 ;;
      --demo) demo=1 ;;
      --no-vpn-netns) vpn_netns=0 ;;
      *) serve_args+=("$1") ;;
    esac
    shift
  done
  if [ "$temp" = 1 ] && [ -n "${DEVSERVER_DATA:-}" ]; then
    echo "--temp and DEVSERVER_DATA exclude each other" >&2
    exit 2
  fi
  if [ "$free" = 1 ]; then
    serve_args=(--account-port 0 --lookup-port 0 --collect-port 0 --web-port 0
      --vpn-in-port 0 --vpn-out-port 0 "${serve_args[@]}")
  fi
}

# The VPN servers' namespaces (see devserver/vpn-netns.sh), made before the
# server starts and removed when it stops.
netns_up() {
  [ "$vpn_netns" = 1 ] || return 0
  local args=() a
  for a in $web_hosts; do args+=(--web "$a"); done
  bash devserver/vpn-netns.sh up "$netns_prefix" "${args[@]}" >/dev/null
  serve_args=(--vpn-in-netns "$netns_prefix-in" --vpn-out-netns "$netns_prefix-out" "${serve_args[@]}")
  echo "VPN namespaces: $netns_prefix-in $netns_prefix-out, web hosts in $netns_prefix-web ($web_hosts)"
}
netns_down() {
  if [ "$(id -u)" = 0 ] && ip netns list 2>/dev/null | grep -q "^$netns_prefix-"; then
    bash devserver/vpn-netns.sh down "$netns_prefix"
  fi
}

# After the build, so that a failed build leaves no directory behind.
make_data_dir() {
  if [ "$temp" = 1 ]; then
    data=$(mktemp -d "${TMPDIR:-/tmp}/pallowin-devserver.XXXXXX")
    touch "$data/.temporary"
  fi
  mkdir -p -m 700 "$data"
}

admin() { "$bin" admin --data "$data" "$@"; }

# Creates the demo account or gives it the new password; the password travels
# on standard input only and is printed on this terminal, not into any log.
seed_demo() {
  local password=${DEVSERVER_DEMO_PASSWORD:-}
  if [ -z "$password" ]; then
    password=$(head -c 12 /dev/urandom | base64 | tr '+/' 'xy')
  fi
  if admin list | grep -q "\"Username\":\"$demo_user\""; then
    printf '%s\n' "$password" | admin set-password "$demo_user" >/dev/null
  else
    printf '%s\n' "$password" | admin create-user "$demo_user" --test-transfer 10G >/dev/null
  fi
  echo "demo account: $demo_user  password: $password"
}

remove_if_temporary() {
  if [ -f "$data/.temporary" ]; then
    rm -rf -- "$data"
    if [ -f "$current" ] && [ "$(cat "$current")" = "$data" ]; then rm -f "$current"; fi
  fi
}

cmd=${1:-start}
[ $# -gt 0 ] && shift
case "$cmd" in
  start)
    parse_options "$@"
    if pid=$(running_pid); then
      echo "devserver already running (pid $pid); its options stay as they were"
      print_ports
      if [ "$demo" = 1 ]; then seed_demo; fi
      exit 0
    fi
    build_if_needed
    make_data_dir
    # A failed start leaves nothing behind.
    trap 'running_pid >/dev/null || { remove_if_temporary; netns_down; }' EXIT
    netns_up
    rm -f "$data/ports.json"
    nohup "$bin" serve --data "$data" "${serve_args[@]}" >>"$data/devserver.log" 2>&1 &
    echo $! >"$(pidfile)"
    for _ in $(seq 100); do
      [ -f "$data/ports.json" ] && break
      kill -0 "$(cat "$(pidfile)")" 2>/dev/null || { tail -5 "$data/devserver.log"; exit 1; }
      sleep 0.1
    done
    [ -f "$data/ports.json" ] || { echo "devserver did not start"; exit 1; }
    if [ "$temp" = 1 ]; then echo "$data" >"$current"; fi
    echo "devserver started (pid $(cat "$(pidfile)"), log $data/devserver.log)"
    print_ports
    [ "$demo" = 1 ] && seed_demo
    exit 0
    ;;
  run)
    parse_options "$@"
    build_if_needed
    make_data_dir
    trap 'remove_if_temporary; netns_down' EXIT
    netns_up
    if [ "$demo" = 1 ]; then seed_demo; fi
    "$bin" serve --data "$data" "${serve_args[@]}" &
    child=$!
    trap 'kill -TERM $child 2>/dev/null' INT TERM
    wait "$child" || true
    wait "$child" 2>/dev/null || true
    ;;
  stop)
    if pid=$(running_pid); then
      kill "$pid"
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      echo "devserver stopped"
    else
      echo "devserver not running"
    fi
    rm -f "$(pidfile)"
    remove_if_temporary
    netns_down
    ;;
  status)
    if pid=$(running_pid); then
      echo "devserver running (pid $pid)"
      print_ports
    else
      echo "devserver not running"
      exit 1
    fi
    ;;
  admin)
    build_if_needed
    exec "$bin" admin --data "$data" "$@"
    ;;
  *)
    echo "usage: $0 start|run|stop|status|admin ..." >&2
    exit 2
    ;;
esac
