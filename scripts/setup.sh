#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need.
# Runs as root with apt-get; quick when everything is already present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache mold pkg-config clang
  libclang-rt-14-dev  # libFuzzer and the sanitizer runtimes of clang (scripts/fuzz.sh)
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev libyaml-cpp-dev libexpected-dev libfmt-dev nlohmann-json3-dev
  libre2-dev libcurl4-openssl-dev libcjose-dev libjansson-dev zlib1g-dev libkainjow-mustache-dev
  libicu-dev libsqlite3-dev libxml2-dev libxmlsec1-dev libxmlsec1-openssl
  libgtest-dev libgmock-dev libbenchmark-dev libjemalloc-dev
  openssl curl procps
  chromium  # the headless-browser test of the sample web client
)

# Node.js and npm run the test peers (tests/peers/); the machine's own are used when it has them.
command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The test peers that only npm has, at their locked versions.
bash "$(dirname "$0")/peers.sh"
