#!/usr/bin/env bash
# Builds the task and runs it on a demo data directory (made with jurixadm init on first use).
# The data directory is $JURIX_DATA, else demo-data/ in the checkout. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh normal
export JURIX_DATA=${JURIX_DATA:-$PWD/demo-data}
if [ ! -f "$JURIX_DATA/jurix.ini" ]; then
  build/platform/jurixadm init
fi
exec build/src/tovek
