#!/usr/bin/env bash
# Builds the task and runs it on a demo data directory (made with jurixadm init on first use) that
# holds one person to log in as. The data directory is $JURIX_DATA, else demo-data/ in the checkout.
# Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Only what the demo runs: the task (with the sample client it serves), jurixadm and the RPC port.
bash scripts/build.sh normal tovek jurixadm rpcport
export JURIX_DATA=${JURIX_DATA:-$PWD/demo-data}
if [ ! -f "$JURIX_DATA/jurix.ini" ]; then
  build/platform/jurixadm init
fi
# The person of the demo (an existing one of that name is replaced, so this is safe on every run).
build/platform/jurixadm person add "CN=Jane Doe/O=Example" --mail-server "CN=Server1/O=Example" >/dev/null
# The listener's port: the configuration's `port`, else the default.
port=$(sed -n 's/^port: *\([0-9]\{1,5\}\) *$/\1/p' "$JURIX_DATA/tovek-config.yml" 2>/dev/null | head -1 || true)
# A Pelmar server's RPC port for the relay: an echo server, in the directory as Echo/Demo, which
# the sample client reaches through "/jrpc-wss".
rpc_port=${TOVEK_DEMO_RPC_PORT:-13520}
build/platform/rpcport --port "$rpc_port" --mode echo-frames >/dev/null &
rpc_pid=$!
trap 'kill "$rpc_pid" 2>/dev/null' EXIT
build/platform/jurixadm server add "CN=Echo/O=Demo" --address "127.0.0.1:$rpc_port" >/dev/null
# Single sign-on: an LTPA configuration for the host name localhost (made once), and a token for
# the demo person as another server of that LTPA domain would issue it (valid for two hours).
user="CN=Jane Doe/O=Example"
if ! token=$(build/platform/jurixadm ltpa token --domain localhost --user "$user" 2>/dev/null); then
  build/platform/jurixadm ltpa add --servers "CN=Server1/O=Example" --domain localhost >/dev/null
  token=$(build/platform/jurixadm ltpa token --domain localhost --user "$user")
fi
url="https://localhost:${port:-9443}"
echo "run-demo: open $url/tovek/ (a self-signed certificate: accept it in the browser)"
echo "run-demo: log in with the user name: Jane Doe"
echo "run-demo: or sign in with a single-sign-on token (the cookie LtpaToken2), e.g. from a second shell:"
echo "  curl -k --cookie 'LtpaToken2=$token' $url/tovek/userConfig.json"
build/src/tovek
