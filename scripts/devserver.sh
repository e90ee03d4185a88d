#!/usr/bin/env bash
# The development service stack on this machine: name lookup, account service,
# analytics collector and web site, on loopback.
#
#   scripts/devserver.sh start [serve options]   build if needed, start in the background,
#                                                print the ports
#   scripts/devserver.sh run [serve options]     the same in the foreground
#   scripts/devserver.sh stop                    stop the background one
#   scripts/devserver.sh status                  print the ports of the running one
#   scripts/devserver.sh admin <command> ...     accounts (pallowin-devserver admin)
#
# Environment: DEVSERVER_DATA (data directory, default /var/lib/pallowin-devserver),
# DEVSERVER_BUILD (build directory, default build/linux-release).
# Example: echo 'secret' | scripts/devserver.sh admin create-user me@example.com --test-transfer 1G
set -euo pipefail
cd "$(dirname "$0")/.."
data=${DEVSERVER_DATA:-/var/lib/pallowin-devserver}
build=${DEVSERVER_BUILD:-build/linux-release}
bin=$build/devserver/devMain/pallowin-devserver
pidfile=$data/devserver.pid

build_if_needed() {
  export CCACHE_BASEDIR=$PWD
  if [ ! -f "$build/build.ninja" ]; then
    if [ "$build" = build/linux-release ]; then
      cmake --preset linux-release >/dev/null
    else
      cmake --preset linux -B "$build" >/dev/null
    fi
  fi
  cmake --build "$build" --target pallowin-devserver -j "$(nproc)" >/dev/null
}

running_pid() {
  [ -f "$pidfile" ] || return 1
  local pid
  pid=$(cat "$pidfile")
  kill -0 "$pid" 2>/dev/null || return 1
  echo "$pid"
}

print_ports() {
  echo "devserver data directory: $data"
  echo "ports: $(cat "$data/ports.json")"
}

cmd=${1:-start}
[ $# -gt 0 ] && shift
case "$cmd" in
  start)
    if pid=$(running_pid); then
      echo "devserver already running (pid $pid)"
      print_ports
      exit 0
    fi
    build_if_needed
    mkdir -p -m 700 "$data"
    rm -f "$data/ports.json"
    nohup "$bin" serve --data "$data" "$@" >>"$data/devserver.log" 2>&1 &
    echo $! >"$pidfile"
    for _ in $(seq 100); do
      [ -f "$data/ports.json" ] && break
      kill -0 "$(cat "$pidfile")" 2>/dev/null || { tail -5 "$data/devserver.log"; exit 1; }
      sleep 0.1
    done
    [ -f "$data/ports.json" ] || { echo "devserver did not start"; exit 1; }
    echo "devserver started (pid $(cat "$pidfile"), log $data/devserver.log)"
    print_ports
    ;;
  run)
    build_if_needed
    exec "$bin" serve --data "$data" "$@"
    ;;
  stop)
    if pid=$(running_pid); then
      kill "$pid"
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      echo "devserver stopped"
    else
      echo "devserver not running"
    fi
    rm -f "$pidfile"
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
