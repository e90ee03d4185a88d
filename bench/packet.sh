#!/usr/bin/env bash
# Per-packet cost of the tunnel's transport and the repeat checker, and loopback
# UDP through the encrypted transport beside plain sockets, in one run.
#
#   bash bench/packet.sh [build-dir]        (default build/linux-release)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
build=${1:-build/linux-release}
ensure_built -B "$build" linux-release kwVpnClient_bench kwVpnCommon_bench
flags=(--benchmark_min_time=1 --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
  --benchmark_format=csv)

median() {  # csv on stdin -> "name ns_per_op items_per_s" of each median
  awk -F, '$1 ~ /_median"?$/ {
    name = $1; gsub(/"/, "", name); sub(/_median$/, "", name)
    # columns: name,iterations,real_time,cpu_time,time_unit,bytes_per_second,items_per_second
    print name, $4, $7 }'
}

client=$("$build/src/Velmar/kwVpn/kwVpnClient/kwVpnClient_bench" "${flags[@]}" 2>/dev/null | median)
common=$("$build/src/Velmar/kwVpn/kwVpnCommon/kwVpnCommon_bench" "${flags[@]}" 2>/dev/null | median)

printf '%-30s %10s %14s\n' "benchmark (median of 5)" "ns/op" "ops/s"
printf '%s\n%s\n' "$client" "$common" | awk '{ printf "%-30s %10.1f %14.0f\n", $1, $2, $3 }'

ns() { printf '%s\n' "$client" | awk -v n="$1" '$1 == n { print $2 }'; }
rate() { printf '%s\n' "$client" | awk -v n="$1" '$1 == n { print $3 }'; }
share() { awk -v full="$1" -v aes="$2" 'BEGIN { printf "%.1f%%", 100 * (full - aes) / aes }'; }
pct() { awk -v part="$1" -v aes="$2" 'BEGIN { printf "%.1f%%", 100 * part / aes }'; }
aes=$(ns BM_AesOnly)
echo
echo "1400-byte IP packet; shares of the AES-256-CTR pass over the same datagram ($aes ns):"
echo "packet format alone (target: under 5 %)"
echo "  receive: ReadVpnPacketFromBytes + NewIpPacketFromConstBuf       $(pct "$(ns BM_DecodeOnly)" "$aes")"
echo "  send:    WriteVpnPacketInto, packet already in its frame         $(pct "$(ns BM_EncodeInPlace)" "$aes")   (the tunnel's form)"
echo "  send:    AppendVpnPacket into a kept buffer                      $(pct "$(ns BM_EncodeAppendReused)" "$aes")"
echo "  send:    WriteVpnPacketToBytes (new buffer)                      $(pct "$(ns BM_EncodeOnly)" "$aes")"
echo "whole paths, everything but AES (envelope IV and check value, copies, allocations)"
echo "  receive: ReadInPlace + decode + wrap (vs AES + socket copy)      $(share "$(ns BM_RecvTransport)" "$(ns BM_AesWithCopy)")   (the tunnel's form)"
echo "  receive: Read (moved to the front) + decode + wrap (same base)   $(share "$(ns BM_RecvTransportCopy)" "$(ns BM_AesWithCopy)")"
echo "  receive: DecryptV3 (new buffer) + decode + wrap                  $(share "$(ns BM_RecvDecryptV3)" "$aes")"
echo "  send:    header in place + WriteInPlace                          $(share "$(ns BM_SendTransport)" "$aes")   (the tunnel's form)"
echo "  send:    WriteVpnPacketToBytes + encryptedUdpConn::Write         $(share "$(ns BM_SendTransportCopy)" "$aes")"
echo "  send:    WriteVpnPacketToBytes + EncryptV3                       $(share "$(ns BM_SendEncryptV3)" "$aes")"
awk -v e="$(rate BM_LoopbackEncryptedInPlace)" -v c="$(rate BM_LoopbackEncryptedUdpConn)" \
  -v p="$(rate BM_LoopbackPlainSockets)" -v u="$(rate BM_LoopbackUdpConn)" 'BEGIN {
  printf "loopback 1420-byte datagrams (target: encrypted at least 70%% of plain):\n"
  printf "  plain sockets %.0f/s; plain udpConn %.0f%%; encrypted in place %.0f/s = %.0f%%; encrypted Read/Write %.0f%%\n",
    p, 100 * u / p, e, 100 * e / p, 100 * c / p }'
