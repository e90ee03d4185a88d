#!/usr/bin/env bash
# The main job: installs what it needs, builds the Linux client, the devserver and
# the win32 product, then starts the demo (scripts/demo.sh: the devserver and the
# Linux client in network namespaces of their own, the pages on 127.0.0.1:51943).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  echo "scripts/run.sh: needs root (packages, network namespaces, a TUN device): sudo bash $0" >&2
  exit 1
fi
bash scripts/deps.sh
. scripts/lib.sh
ensure_built -v linux-release
ensure_built -v win32 tevWinUI
bash scripts/check-product.sh build/win32

exec bash scripts/demo.sh
