#!/usr/bin/env bash
# Installs what is missing, builds the normal and the sanitizer trees, runs every test of both, and
# runs each fuzz target briefly (its committed corpus, then TOVEK_FUZZ_SECONDS of mutations, 10 by
# default; 0 skips the fuzz tree).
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
fuzz_seconds=${TOVEK_FUZZ_SECONDS:-10}
if [ "$fuzz_seconds" != 0 ]; then
  echo "== fuzz targets (${fuzz_seconds} s each)"
  bash scripts/fuzz.sh "$fuzz_seconds" || status=1
fi
exit $status
