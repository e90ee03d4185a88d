#!/usr/bin/env bash
# The connected main page (gzip) served by the control server (controller
# runner, rendered and compressed per request) beside nginx serving the very same
# gzip bytes as a static file, with wrk at 50 connections, in one run.
#
#   bash bench/web.sh [build-dir] [seconds]     (default build/linux-release, 10)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
build=${1:-build/linux-release}
secs=${2:-10}
export CCACHE_BASEDIR=$PWD
ensure_built -B "$build" linux-release pallowin-webbench
bin=$(find "$build" -type f -name pallowin-webbench -perm -u+x | head -n 1)
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "$tool missing: run scripts/deps.sh"; exit 1; }
done

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ours=$(free_port)
theirs=$(free_port)

mkdir -p "$tmp/www" "$tmp/logs"
"$bin" dump "$tmp/www/main.html.gz" >/dev/null
"$bin" serve "127.0.0.1:$ours" >"$tmp/webbench.log" 2>&1 &
pids+=($!)

cat >"$tmp/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  keepalive_timeout 180s;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$theirs;
    root $tmp/www;
    location = / {
      types { }
      default_type "text/html; charset=utf-8";
      add_header Content-Encoding gzip;
      rewrite ^ /main.html.gz break;
    }
  }
}
CONF
chmod 755 "$tmp" "$tmp/www"
chmod 644 "$tmp/www/main.html.gz"
nginx -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/logs/error.log" &
pids+=($!)

for port in "$ours" "$theirs"; do
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.1
  done
done
# The control server's pages need its secret cookie: one launch URL gives it.
launch=$(sed -n 's/^launch: //p' "$tmp/webbench.log" | head -n 1)
cookie=$(curl -s -o /dev/null -D - "$launch" | sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\).*/\1/p')
[ -n "$cookie" ] || { echo "no secret cookie from the launch URL"; exit 1; }
# Both answer the same bytes.
curl -s -H 'Accept-Encoding: gzip' -H "Cookie: $cookie" -o "$tmp/ours.gz" "http://127.0.0.1:$ours/"
curl -s -H 'Accept-Encoding: gzip' -o "$tmp/theirs.gz" "http://127.0.0.1:$theirs/"
cmp -s "$tmp/ours.gz" "$tmp/theirs.gz" || { echo "the two servers answer different bytes"; exit 1; }
size=$(stat -c %s "$tmp/ours.gz")
plain=$(gzip -dc "$tmp/ours.gz" | wc -c)

run() {  # name port
  local out rps p50 p99
  out=$(wrk -t2 -c50 -d"${secs}s" --latency -H 'Accept-Encoding: gzip' -H "Cookie: $cookie" "http://127.0.0.1:$2/")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-34s %12s %10s %10s\n' "$1" "$rps" "$p50" "$p99"
}

echo "main page: $plain bytes, $size bytes gzip; wrk -t2 -c50 -d${secs}s; $(nproc) cores, $(nginx -v 2>&1)"
printf '%-34s %12s %10s %10s\n' "server" "requests/s" "median" "p99"
run "control server (runner, gzip)" "$ours"
run "nginx static file" "$theirs"
run "control server (runner, gzip)" "$ours"
run "nginx static file" "$theirs"
