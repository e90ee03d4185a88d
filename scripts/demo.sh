#!/usr/bin/env bash
# The demo on this machine: the development service stack in the background (its
# demo account is printed), then the Linux client in the foreground. Ctrl-C or a
# terminate signal ends the client; the service stack is stopped with it.
set -euo pipefail
cd "$(dirname "$0")/.."
client=build/linux-release/src/Velmar/client/tevWinUI/pallowin
[ -x "$client" ] || { echo "build the linux-release preset first (scripts/run.sh)"; exit 1; }
bash scripts/devserver.sh start --demo
trap 'bash scripts/devserver.sh stop' EXIT
"$client"
