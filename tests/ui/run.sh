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
. scripts/lib.sh
ensure_built -B "$build" linux pallowin-pagedemo || exit 1

demo=$(find "$build" -type f -name pallowin-pagedemo -perm -u+x | head -n 1)
[ -n "$demo" ] || { echo "pallowin-pagedemo not built"; exit 1; }
mkdir -p artifacts/ui
exec node tests/ui/run.js "$demo" artifacts/ui
