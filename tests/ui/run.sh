#!/usr/bin/env bash
# Browser tests of the pages: builds the page demo program, then drives Debian's
# chromium through playwright-core against it. Screenshots go to artifacts/ui/.
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$PWD
build=${PALLOWIN_UI_BUILD:-build/linux}

if [ ! -f third_party/npm/node_modules/playwright-core/package.json ] || [ ! -x /usr/bin/chromium ]; then
  bash scripts/deps.sh
fi
export CCACHE_BASEDIR=$top
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset linux -B "$build" >/dev/null
fi
cmake --build "$build" --target pallowin-pagedemo -j "$(nproc)" >/dev/null

demo=$(find "$build" -type f -name pallowin-pagedemo -perm -u+x | head -n 1)
[ -n "$demo" ] || { echo "pallowin-pagedemo not built"; exit 1; }
mkdir -p artifacts/ui
exec node tests/ui/run.js "$demo" artifacts/ui
