#!/usr/bin/env bash
# Tunnel throughput and latency side by side with peers, in one run and one
# namespace layout: two hosts (pwb-a, pwb-b) on a veth link, a tunnel between
# them with inner addresses 10.78.0.1 / 10.78.0.2, then one iperf3 TCP stream
# (10 s) and 50 pings through the tunnel. Tunnels measured:
#   plain       no tunnel: the veth link itself (the ceiling)
#   tunfwd      the smallest userspace tunnel with our envelope (bench/peers/tunfwd.c)
#   wireguard   wireguard-go (userspace WireGuard)
#   openvpn     OpenVPN, TLS with AES-256-GCM on the data channel
#   pallowin    our tunnel (bench/peers/pallowin-tunnel.sh), when present
# Needs root. Every namespace is removed at the end, also on failure.
#
#   bash bench/tunnel.sh [seconds] [tunnel...]     (default: all of them)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
secs=${1:-10}
shift || true
tunnels=("${@:-plain tunfwd wireguard openvpn pallowin}")
read -r -a tunnels <<<"${tunnels[*]}"
work=$(mktemp -d /tmp/pwb.XXXXXX)

need=(iperf3 wireguard-go wireguard-tools openvpn iproute2 iputils-ping libssl-dev gcc)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

A="ip netns exec pwb-a"
B="ip netns exec pwb-b"
cleanup() {
  for ns in pwb-a pwb-b; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
  done
  sleep 0.2
  for ns in pwb-a pwb-b; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

layout() {
  cleanup_ns() { ip netns del pwb-a 2>/dev/null || true; ip netns del pwb-b 2>/dev/null || true; }
  cleanup_ns
  ip netns add pwb-a
  ip netns add pwb-b
  ip link add pwb-va netns pwb-a type veth peer name pwb-vb netns pwb-b
  $A ip addr add 10.77.0.1/24 dev pwb-va
  $B ip addr add 10.77.0.2/24 dev pwb-vb
  for ns in pwb-a pwb-b; do
    ip netns exec $ns ip link set lo up
  done
  $A ip link set pwb-va up
  $B ip link set pwb-vb up
}

teardown() {
  for ns in pwb-a pwb-b; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
  done
  sleep 0.3
  ip netns del pwb-a 2>/dev/null || true
  ip netns del pwb-b 2>/dev/null || true
}

# measure <name> <server address>: iperf3 and ping from pwb-a to the address.
results=()
measure() {
  local name=$1 addr=$2 mbit rtt
  $B iperf3 -s -B "$addr" -1 -D --logfile "$work/iperf-$name.log"
  sleep 0.3
  # Wait until the tunnel carries traffic at all.
  for _ in $(seq 50); do $A ping -c1 -W1 "$addr" >/dev/null 2>&1 && break; sleep 0.1; done
  mbit=$($A iperf3 -c "$addr" -t "$secs" -J | python3 -c \
    'import json,sys; print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6))')
  rtt=$($A ping -c 50 -i 0.02 -q "$addr" | awk -F/ '/^rtt/ { print $5 }')
  results+=("$name $mbit $rtt")
  printf '%-10s %8s Mbit/s   ping %s ms\n' "$name" "$mbit" "$rtt"
}

addr_tun() {  # addr_tun <ns exec> <device> <local> <peer>
  $1 ip addr add "$3" peer "$4" dev "$2"
  $1 ip link set "$2" mtu 1399 up
}

run_plain() {
  layout
  measure plain 10.77.0.2
  teardown
}

run_tunfwd() {
  layout
  gcc -O2 -o "$work/tunfwd" bench/peers/tunfwd.c -lcrypto -lpthread
  local key=bench-key
  $A ip tuntap add dev pwb-t mode tun
  $B ip tuntap add dev pwb-t mode tun
  addr_tun "$A" pwb-t 10.78.0.1 10.78.0.2
  addr_tun "$B" pwb-t 10.78.0.2 10.78.0.1
  $A "$work/tunfwd" pwb-t 10.77.0.1:41000 10.77.0.2:41000 $key &
  $B "$work/tunfwd" pwb-t 10.77.0.2:41000 10.77.0.1:41000 $key &
  measure tunfwd 10.78.0.2
  teardown
}

run_wireguard() {
  layout
  local ka kb
  ka=$(wg genkey)
  kb=$(wg genkey)
  # One device name per side: the control sockets of both daemons live in
  # the one /var/run/wireguard that the namespaces share.
  WG_PROCESS_FOREGROUND=1 $A wireguard-go pwb-wga >/dev/null 2>&1 &
  WG_PROCESS_FOREGROUND=1 $B wireguard-go pwb-wgb >/dev/null 2>&1 &
  for _ in $(seq 50); do
    $A ip link show pwb-wga >/dev/null 2>&1 && $B ip link show pwb-wgb >/dev/null 2>&1 && break
    sleep 0.1
  done
  echo "$ka" >"$work/ka"
  echo "$kb" >"$work/kb"
  $A wg set pwb-wga private-key "$work/ka" listen-port 51820 \
    peer "$(echo "$kb" | wg pubkey)" endpoint 10.77.0.2:51820 allowed-ips 10.78.0.2/32
  $B wg set pwb-wgb private-key "$work/kb" listen-port 51820 \
    peer "$(echo "$ka" | wg pubkey)" endpoint 10.77.0.1:51820 allowed-ips 10.78.0.1/32
  addr_tun "$A" pwb-wga 10.78.0.1 10.78.0.2
  addr_tun "$B" pwb-wgb 10.78.0.2 10.78.0.1
  measure wireguard 10.78.0.2
  teardown
}

run_openvpn() {
  layout
  local d=$work/ovpn
  mkdir -p "$d"
  # A throw-away CA and two certificates for the TLS control channel.
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj /CN=pwb-ca -keyout "$d/ca.key" -out "$d/ca.crt" 2>/dev/null
  for side in server client; do
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=pwb-$side" \
      -keyout "$d/$side.key" -out "$d/$side.csr" 2>/dev/null
    openssl x509 -req -in "$d/$side.csr" -CA "$d/ca.crt" -CAkey "$d/ca.key" -CAcreateserial \
      -days 1 -out "$d/$side.crt" 2>/dev/null
  done
  local common=(--dev pwb-ov --dev-type tun --proto udp --port 1194 --ca "$d/ca.crt"
    --data-ciphers AES-256-GCM --cipher AES-256-GCM --tun-mtu 1399 --verb 1 --persist-tun)
  $B openvpn "${common[@]}" --tls-server --dh none --cert "$d/server.crt" --key "$d/server.key" \
    --ifconfig 10.78.0.2 10.78.0.1 --local 10.77.0.2 --remote 10.77.0.1 >"$work/ovpn-b.log" 2>&1 &
  $A openvpn "${common[@]}" --tls-client --cert "$d/client.crt" --key "$d/client.key" \
    --ifconfig 10.78.0.1 10.78.0.2 --local 10.77.0.1 --remote 10.77.0.2 >"$work/ovpn-a.log" 2>&1 &
  for _ in $(seq 100); do grep -q "Initialization Sequence Completed" "$work/ovpn-a.log" && break; sleep 0.1; done
  measure openvpn 10.78.0.2
  teardown
}

run_pallowin() {
  [ -x bench/peers/pallowin-tunnel.sh ] || return 0
  layout
  bash bench/peers/pallowin-tunnel.sh start "$work"
  # Our client keeps private networks out of the tunnel: the script names the
  # inner address it carries.
  measure pallowin "$(cat "$work/pallowin.addr" 2>/dev/null || echo 10.78.0.2)"
  bash bench/peers/pallowin-tunnel.sh stop "$work" || true
  teardown
}

echo "one TCP stream (iperf3, ${secs} s) and 50 pings through each tunnel; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
for t in "${tunnels[@]}"; do
  "run_$t"
done
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
