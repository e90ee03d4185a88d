#!/usr/bin/env bash
# The main job: installs what it needs, builds the Linux client, the devserver and
# the win32 product, then starts the demo (devserver and Linux client).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
bash scripts/deps.sh
export CCACHE_BASEDIR=$top CCACHE_NOHASHDIR=true
jobs=$(nproc)

cmake --preset linux-release >/dev/null
cmake --build --preset linux-release -j "$jobs"
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$jobs" --target tevWinUI
bash scripts/check-product.sh build/win32

if [ -x scripts/demo.sh ]; then
  exec bash scripts/demo.sh
fi
client=build/linux-release/src/Velmar/client/tevWinUI/pallowin
[ -x "$client" ] || { echo "no Linux client built yet"; exit 1; }
exec "$client"
