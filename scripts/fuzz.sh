#!/usr/bin/env bash
# Runs every libFuzzer target of the linux-fuzz build for N seconds (default 60),
# two at a time, each from its committed seeds. Crashes land in artifacts/fuzz/.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bin=build/linux-fuzz
mkdir -p artifacts/fuzz
mapfile -t targets < <(find "$bin" -type f -name '*_fuzz' -perm -u+x | sort)
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets built"
  exit 1
fi
run_one() {
  local exe=$1 name seeds work
  name=$(basename "$exe")
  seeds=$(find src devserver -type d -path "*/fuzz/${name%_fuzz}" 2>/dev/null | head -n 1)
  work=$(mktemp -d)
  [ -n "$seeds" ] && cp -r "$seeds"/. "$work"/ 2>/dev/null
  if "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="artifacts/fuzz/$name-" "$work" >"artifacts/fuzz/$name.log" 2>&1; then
    echo "fuzz $name: clean for ${seconds}s"
    rm -rf "$work"
    return 0
  fi
  echo "fuzz $name: FAILED (artifacts/fuzz/$name.log)"
  tail -n 40 "artifacts/fuzz/$name.log"
  rm -rf "$work"
  return 1
}
export -f run_one
export seconds
printf '%s\n' "${targets[@]}" | xargs -P 2 -I{} bash -c 'run_one "$@"' _ {}
