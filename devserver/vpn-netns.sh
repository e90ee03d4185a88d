#!/usr/bin/env bash
# Network namespaces of the devserver's two VPN servers and of the web hosts
# behind them; shared by scripts/devserver.sh and the end-to-end tests.
#
#   devserver/vpn-netns.sh up PREFIX [--web ADDR]...   make the layout (replacing one left over)
#   devserver/vpn-netns.sh down PREFIX                 remove it (processes inside are ended)
#
# Layout for PREFIX (every name begins with it, so parallel users never meet):
#   PREFIX-in, PREFIX-out   one per VPN server: the server opens its tunnel device
#                           here (172.21.0.2/16, the sessions' pool); the kernel
#                           forwards the sessions' packets out of "uplink" and
#                           masquerades them (nftables)
#   PREFIX-web              the web hosts: every --web address on its loopback,
#                           reached from PREFIX-in over 100.64.1.0/30 and from
#                           PREFIX-out over 100.64.2.0/30
# Web servers are started inside PREFIX-web by whoever needs them
# (`ip netns exec PREFIX-web ...`). Needs root, iproute2 and nftables.
set -euo pipefail

die() {
  echo "vpn-netns.sh: $*" >&2
  exit 2
}

cmd=${1:-}
prefix=${2:-}
[ -n "$cmd" ] && [ -n "$prefix" ] || die "usage: $0 up|down PREFIX [--web ADDR]..."
[[ "$prefix" =~ ^[A-Za-z0-9_-]{1,40}$ ]] || die "bad prefix: $prefix"
shift 2
in=$prefix-in out=$prefix-out web=$prefix-web

down() {
  local ns
  for ns in "$in" "$out" "$web"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
  done
  for ns in "$in" "$out" "$web"; do
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break
      sleep 0.1
    done
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
}

# One server's namespace: its link to the web hosts and the forwarding rules.
server_ns() {
  local ns=$1 net=$2
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip link add uplink netns "$ns" type veth peer name "${ns##*-}" netns "$web"
  ip -n "$ns" addr add "100.64.$net.1/30" dev uplink
  ip -n "$ns" link set uplink up
  ip -n "$web" addr add "100.64.$net.2/30" dev "${ns##*-}"
  ip -n "$web" link set "${ns##*-}" up
  ip -n "$ns" route add default via "100.64.$net.2"
  ip netns exec "$ns" sysctl -qw net.ipv4.ip_forward=1
  ip netns exec "$ns" nft -f - <<NFT
table ip pallowin {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "uplink" masquerade
  }
}
NFT
}

case "$cmd" in
  up)
    webs=()
    while [ $# -gt 0 ]; do
      case "$1" in
        --web)
          [ $# -ge 2 ] || die "--web needs an address"
          [[ "$2" =~ ^[0-9]{1,3}(\.[0-9]{1,3}){3}$ ]] || die "bad address: $2"
          webs+=("$2")
          shift 2
          ;;
        *) die "unknown option $1" ;;
      esac
    done
    command -v nft >/dev/null || die "nft is missing (Debian package nftables)"
    down
    trap 'down' ERR
    ip netns add "$web"
    ip -n "$web" link set lo up
    for a in "${webs[@]}"; do ip -n "$web" addr add "$a/32" dev lo; done
    server_ns "$in" 1
    server_ns "$out" 2
    trap - ERR
    echo "$in $out $web"
    ;;
  down)
    down
    ;;
  *) die "unknown command $cmd" ;;
esac
