#!/usr/bin/env bash
# Builds the task and runs it on a demo data directory (made with jurixadm init on first use) that
# holds one person to log in as. The data directory is $JURIX_DATA, else demo-data/ in the checkout.
# Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh normal
export JURIX_DATA=${JURIX_DATA:-$PWD/demo-data}
if [ ! -f "$JURIX_DATA/jurix.ini" ]; then
  build/platform/jurixadm init
fi
# The person of the demo (an existing one of that name is replaced, so this is safe on every run).
build/platform/jurixadm person add "CN=Jane Doe/O=Example" --mail-server "CN=Server1/O=Example" >/dev/null
# The listener's port: the configuration's `port`, else the default.
port=$(sed -n 's/^port: *\([0-9]\{1,5\}\) *$/\1/p' "$JURIX_DATA/tovek-config.yml" 2>/dev/null | head -1 || true)
echo "run-demo: open https://localhost:${port:-9443}/tovek/ (a self-signed certificate: accept it in the browser)"
echo "run-demo: log in with the user name: Jane Doe"
exec build/src/tovek
