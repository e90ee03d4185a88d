#!/usr/bin/env bash
# V3 envelope speed beside OpenSSL's raw AES-256-CTR on the same 1420-byte
# buffers, in one run. Rates are per CPU second (user time for openssl speed,
# CPU time for Google Benchmark), so a busy machine skews both alike.
#
#   bash bench/crypto.sh [build-dir]        (default build/linux-release)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
build=${1:-build/linux-release}
ensure_built -B "$build" linux-release zulCrypto_bench
bench="$build/src/zul/zulCrypto/zulCrypto_bench"

openssl_rate() {
  # "AES-256-CTR    6314665.47k": thousands of bytes per second.
  openssl speed -evp aes-256-ctr -bytes 1420 -seconds 3 2>/dev/null |
    awk 'toupper($1) == "AES-256-CTR" { v = $2; sub(/k$/, "", v); printf "%.0f\n", v * 1000 }'
}

echo "openssl: $(openssl version)"
before=$(openssl_rate)
csv=$("$bench" --benchmark_min_time=1 --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null)
after=$(openssl_rate)
ref=$(( (before + after) / 2 ))

printf '\n%-34s %12s %10s %9s\n' "1420-byte buffers" "GB/s" "ns/op" "of openssl"
printf '%-34s %12.2f %10.1f %8.0f%%\n' "openssl speed -evp aes-256-ctr" \
  "$(echo "$ref" | awk '{print $1 / 1e9}')" "$(echo "$ref" | awk '{print 1420 / $1 * 1e9}')" 100
echo "$csv" | awk -F, -v ref="$ref" '
  $1 ~ /_median"?$/ {
    name = $1; gsub(/"/, "", name); sub(/_median$/, "", name)
    # columns: name,iterations,real_time,cpu_time,time_unit,bytes_per_second,...
    rate = $6; ns = $4
    printf "%-34s %12.2f %10.1f %8.0f%%\n", name, rate / 1e9, ns, 100 * rate / ref
  }'
echo
echo "(openssl measured before and after the benchmark: $before and $after bytes/s)"
echo "BM_SealOpenInPlace and the rates of the envelope count plaintext bytes; one"
echo "BM_SealOpenInPlace iteration seals and opens (2 x 1420 bytes)."
