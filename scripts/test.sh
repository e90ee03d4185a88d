#!/usr/bin/env bash
# Every test of the project, from a fresh clone: installs what it needs, then runs
# each stage and goes on after a failing one, so one run shows every failure.
# Exit status 0 only when every stage passed.
set -uo pipefail
cd "$(dirname "$0")/.."
top=$PWD

bash scripts/deps.sh || { echo "dependency install failed"; exit 1; }

export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-2}
mkdir -p artifacts

passed=0 failed=0 failures=()
stage() {
  local name=$1
  shift
  local start=$SECONDS
  echo "=== stage: $name"
  if "$@"; then
    passed=$((passed + 1))
    echo "=== stage $name passed in $((SECONDS - start)) s"
  else
    failed=$((failed + 1))
    failures+=("$name")
    echo "=== stage $name FAILED in $((SECONDS - start)) s"
  fi
}

. scripts/lib.sh
build() { ensure_built -v "$@"; }

format_check() {
  local files bad=0
  files=$(git ls-files '*.cpp' '*.h' '*.hpp' '*.cc')
  [ -z "$files" ] && return 0
  # shellcheck disable=SC2086
  clang-format --dry-run -Werror $files || bad=1
  return $bad
}

# A test that fails is run once more before its stage fails, so one flake
# cannot hide the rest of the run; a real fault fails twice. A test that passed
# only when run again is a bug all the same: the run's last lines name it.
retry=(--repeat until-pass:2)
retried=()
run_ctest() {  # run_ctest <preset>
  local out rc test
  out=$(mktemp)
  ctest --preset "$1" "${retry[@]}" 2>&1 | tee "$out"
  rc=${PIPESTATUS[0]}
  # Failed at least once, minus those that failed for good (ctest's closing
  # list "  N - name (Failed)"): what passed only on the second run.
  while read -r test; do retried+=("$1:$test"); done < <(
    comm -23 \
      <(grep -oE 'Test +#[0-9]+: [^ ]+ \.*\*\*\*(Failed|Timeout|Exception)' "$out" |
        awk '{ print $3 }' | sort -u) \
      <(sed -n '/^The following tests FAILED:/,$p' "$out" |
        grep -oE '^[[:space:]]+[0-9]+ - [^ ]+' | awk '{ print $3 }' | sort -u))
  rm -f "$out"
  return "$rc"
}
linux() { build linux && run_ctest linux; }
linux_asan() {
  build linux-asan &&
    ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$top/scripts/lsan.supp \
      UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 run_ctest linux-asan
}
linux_tsan() {
  build linux-tsan pallowin_tests && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest linux-tsan
}
fuzz() { build linux-fuzz pallowin_fuzzers && bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}"; }
# One wineserver for the whole stage: a server that exits between two test
# programs can drop one that starts at that moment ("wine client error ...
# Connection reset by peer"). The prefix's services are started first with no
# pipe attached: they outlive each test program and would hold its output open.
win64() {
  build win64 pallowin_tests || return 1
  local wine=/usr/lib/wine rc
  local -x WINEPREFIX=$top/build/win64/wineprefix WINEDEBUG=-all
  if [ ! -d "$WINEPREFIX" ]; then
    "$wine/wine64" wineboot --init >/dev/null 2>&1
    "$wine/wineserver" -w
  fi
  "$wine/wineserver" -p
  "$wine/wine64" wineboot >/dev/null 2>&1
  run_ctest win64
  rc=$?
  "$wine/wineserver" -k
  return "$rc"
}
win32() { build win32 tevWinUI && bash scripts/check-product.sh build/win32; }
ui() { tests/ui/run.sh; }
e2e() { tests/e2e/run.sh; }
browser() { tests/browser/run.sh; }
demo() { tests/demo/run.sh; }

stage format format_check
stage linux linux
stage linux-asan linux_asan
stage linux-tsan linux_tsan
stage fuzz fuzz
stage win64 win64
stage win32 win32
stage ui ui
# The client for real in network namespaces: routes, devices, servers, traffic.
stage e2e e2e
# The pages of the real client in chromium, through the demo's forwarded ports.
stage browser browser
# The demo on a terminal of its own: start, a session through its ports, Ctrl-C.
stage demo demo

echo
((${#retried[@]})) && echo "failed at first, passed when run again (look into these): ${retried[*]}"
((failed)) && echo "failed stages: ${failures[*]}"
echo "stages: $passed passed, $failed failed"
((failed == 0))
