#!/usr/bin/env bash
# Installs the npm packages of the test peers at their locked versions: every folder under
# tests/peers/ with a package-lock.json gets `npm ci` (skipped while its node_modules is newer than
# the lock), with the machine's Node.js and npm (setup.sh installs Debian's when there are none).
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "peers: node and npm are missing; bash scripts/setup.sh installs them" >&2
  exit 1
fi

for lock in tests/peers/*/package-lock.json; do
  [ -e "$lock" ] || continue
  dir=$(dirname "$lock")
  stamp="$dir/node_modules/.package-lock.json"
  if [ -f "$stamp" ] && [ "$stamp" -nt "$lock" ]; then continue; fi
  echo "peers: npm ci in $dir"
  npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error
done
