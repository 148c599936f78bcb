#!/usr/bin/env bash
# Installs what is missing, builds the normal and the sanitizer trees, and runs every test of both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
jobs=${TOVEK_TEST_JOBS:-$(nproc)}
status=0
for kind in normal asan; do
  dir=build; [ "$kind" = asan ] && dir=build-asan
  echo "== $kind build"
  bash scripts/build.sh "$kind"
  echo "== $kind tests"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" || status=1
done
exit $status
