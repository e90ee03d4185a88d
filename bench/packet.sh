#!/usr/bin/env bash
# Per-packet cost of the tunnel's transport and the repeat checker, and loopback
# UDP through the encrypted transport beside plain sockets, in one run.
#
#   bash bench/packet.sh [build-dir]        (default build/linux-release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/linux-release}
if [ ! -f "$build/build.ninja" ]; then
  cmake --preset linux-release -B "$build" >/dev/null
fi
cmake --build "$build" --target kwVpnClient_bench kwVpnCommon_bench >/dev/null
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
echo "packet format alone"
echo "  receive: ReadVpnPacketFromBytes + NewIpPacketFromConstBuf       $(pct "$(ns BM_DecodeOnly)" "$aes")"
echo "  send:    WriteVpnPacketToBytes (new buffer)                      $(pct "$(ns BM_EncodeOnly)" "$aes")"
echo "  send:    AppendVpnPacket into a kept buffer                      $(pct "$(ns BM_EncodeAppendReused)" "$aes")"
echo "whole paths, everything but AES (envelope copies, IV, check value, allocations)"
echo "  receive: DecryptV3 + decode + wrap                              $(share "$(ns BM_RecvDecryptV3)" "$aes")"
echo "  receive: encryptedUdpConn::Read + decode + wrap (vs AES + copy) $(share "$(ns BM_RecvTransport)" "$(ns BM_AesWithCopy)")"
echo "  send:    WriteVpnPacketToBytes + EncryptV3                      $(share "$(ns BM_SendEncryptV3)" "$aes")"
echo "  send:    WriteVpnPacketToBytes + encryptedUdpConn::Write        $(share "$(ns BM_SendTransport)" "$aes")"
awk -v e="$(rate BM_LoopbackEncryptedUdpConn)" -v p="$(rate BM_LoopbackPlainSockets)" \
  -v u="$(rate BM_LoopbackUdpConn)" 'BEGIN {
  printf "loopback 1420-byte datagrams: encrypted %.0f/s = %.0f%% of plain sockets (%.0f/s); plain udpConn %.0f%%\n",
    e, 100 * e / p, p, 100 * u / p }'
