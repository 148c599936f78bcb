#!/usr/bin/env bash
# Installs the npm packages of the test peers at their locked versions: every folder under
# tests/peers/ with a package-lock.json gets `npm ci` (skipped while its node_modules is newer than
# the lock). Uses the machine's Node.js and npm; Debian's are installed when there are none.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  if [ "$(id -u)" != 0 ]; then
    echo "peers: node and npm are missing and installing them needs root" >&2
    exit 1
  fi
  echo "peers: installing nodejs npm"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends nodejs npm
fi

for lock in tests/peers/*/package-lock.json; do
  [ -e "$lock" ] || continue
  dir=$(dirname "$lock")
  stamp="$dir/node_modules/.package-lock.json"
  if [ -f "$stamp" ] && [ "$stamp" -nt "$lock" ]; then continue; fi
  echo "peers: npm ci in $dir"
  npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error
done
