#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh [normal|asan|tsan|fuzz] [target...]
#   normal -> build/       the program, the stand-in, the tests and the benchmarks
#   asan   -> build-asan/  the same with AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan   -> build-tsan/  ThreadSanitizer: the tests that run threads and the programs they start
#                          (scripts/tsan.sh runs them)
#   fuzz   -> build-fuzz/  clang with libFuzzer: only the targets under fuzz/ (scripts/fuzz.sh runs them)
# Targets after the kind build only those (and what they need) in place of the kind's own.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-normal}
targets=()
env_cc=()
case "$kind" in
  normal) dir=build; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  # Benchmarks measure the release tree only, so the sanitizer trees leave their programs out.
  # -g1 keeps function names and line tables, all that a sanitizer's report needs, at a fraction of
  # the cost of full debug information in the Beast units and the links.
  asan)   dir=build-asan
          flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1" "-DCMAKE_C_FLAGS_DEBUG=-g1" -DTOVEK_SANITIZE=ON
                 -DTOVEK_BENCH=OFF) ;;
  tsan)   dir=build-tsan
          flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" "-DCMAKE_C_FLAGS_DEBUG=-g -O1" -DTOVEK_TSAN=ON)
          targets=(--target tovek_tests tovek_e2e_tests) ;;
  fuzz)   dir=build-fuzz
          # -O1 with assertions kept (Debug, not NDEBUG) and the standard library's own checks; line tables
          # are all a finding's stack needs, and much cheaper to build than full debug information.
          flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only -O1" "-DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -O1"
                 -DTOVEK_FUZZ=ON -DTOVEK_TESTS=OFF -DTOVEK_BENCH=OFF)
          env_cc=(CC=clang CXX=clang++); targets=(--target fuzz_all) ;;
  *) echo "usage: scripts/build.sh [normal|asan|tsan|fuzz] [target...]" >&2; exit 2 ;;
esac
shift || true
if [ $# -gt 0 ]; then targets=(--target "$@"); fi
jobs=${TOVEK_BUILD_JOBS:-$(nproc)}
[ -f "$dir/build.ninja" ] || env "${env_cc[@]}" cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs" "${targets[@]}"
