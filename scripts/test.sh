#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer tree (build-asan/: AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test there, the replay of every fuzz target's corpus
# (its seeds and the inputs of past findings) among them.
#   scripts/test.sh        what CI runs
#   scripts/test.sh all    first the release tree (build/) and its tests, then the same, then the
#                          fuzz tree with each target fuzzing for TOVEK_FUZZ_SECONDS (10 by default)
# The release tree's tests are the sanitizer tree's, built optimised, and the fuzz tree builds the
# code once more with clang: CI leaves both out to stay within its time on a two-core machine.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  "") kinds=(asan); fuzz_seconds=0 ;;
  all) kinds=(normal asan); fuzz_seconds=${TOVEK_FUZZ_SECONDS:-10} ;;
  *) echo "usage: scripts/test.sh [all]" >&2; exit 2 ;;
esac
bash scripts/setup.sh
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
jobs=${TOVEK_TEST_JOBS:-$(nproc)}
status=0
step() { echo "== $1 ($(date +%T), ${SECONDS} s in)"; }
for kind in "${kinds[@]}"; do
  dir=build; [ "$kind" = asan ] && dir=build-asan
  step "$kind build"
  bash scripts/build.sh "$kind"
  step "$kind tests"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" || status=1
done
if [ "$fuzz_seconds" != 0 ]; then
  step "fuzz targets (${fuzz_seconds} s each)"
  bash scripts/fuzz.sh "$fuzz_seconds" || status=1
fi
step "done"
exit $status
