#!/usr/bin/env bash
# The main job: installs what it needs, builds the Linux client, the devserver and
# the win32 product, then starts the demo (devserver and Linux client).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
bash scripts/deps.sh
. scripts/lib.sh
ensure_built -v linux-release
ensure_built -v win32 tevWinUI
bash scripts/check-product.sh build/win32

if [ -x scripts/demo.sh ]; then
  exec bash scripts/demo.sh
fi
client=build/linux-release/src/Velmar/client/tevWinUI/pallowin
[ -x "$client" ] || { echo "no Linux client built yet"; exit 1; }
exec "$client"
