#!/usr/bin/env bash
# Runs a built tree's whole test suite again and again on a few busy cores, as CI's small machine
# runs it, to find the tests that pass or fail by timing. It builds nothing.
#
#   scripts/stress.sh [TREE] [RUNS] [CORES] [JOBS] [LOAD]
#     TREE   the build tree (build-asan by default)
#     RUNS   how many times the whole suite runs (5)
#     CORES  the cores, as taskset -c takes them (0,1: the cores the builds leave alone)
#     JOBS   ctest's parallel tests (4: twice the two cores CI has)
#     LOAD   busy loops beside the tests, each pinned to one of CORES in turn (one for each core);
#            0 runs the tests on idle cores
#   extra ctest arguments come from TOVEK_STRESS_CTEST (e.g. "-R Oidc" or "-E fuzz")
#
# Each run is a ctest run of its own (a failure does not stop the runs after it); a failing test is
# printed with its output, and its log is kept in TREE/stress/run-N.log. The last line counts the
# runs and the failures of each test. The exit status is 1 when any run failed.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=${1:-build-asan}
runs=${2:-5}
cores=${3:-0,1}
jobs=${4:-4}
[ -f "$tree/CTestTestfile.cmake" ] || { echo "stress: $tree is no built tree (bash scripts/build.sh asan)" >&2; exit 2; }

# The cores as a list, for the busy loops.
list=()
IFS=, read -ra parts <<<"$cores"
for part in "${parts[@]}"; do
  if [[ $part == *-* ]]; then for ((c = ${part%-*}; c <= ${part#*-}; c++)); do list+=("$c"); done
  else list+=("$part"); fi
done
load=${5:-${#list[@]}}

loops=()
stop_load() { for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap stop_load EXIT
for ((i = 0; i < load; i++)); do
  taskset -c "${list[i % ${#list[@]}]}" nice -n 0 bash -c 'while :; do :; done' &
  loops+=("$!")
done

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$tree/stress"
declare -A failures=()
failed_runs=0
for ((run = 1; run <= runs; run++)); do
  log="$tree/stress/run-$run.log"
  start=$SECONDS
  # shellcheck disable=SC2086
  if taskset -c "$cores" ctest --test-dir "$tree" -j "$jobs" --output-on-failure ${TOVEK_STRESS_CTEST:-} >"$log" 2>&1; then
    echo "stress: run $run of $runs passed ($((SECONDS - start)) s)"
    continue
  fi
  failed_runs=$((failed_runs + 1))
  echo "stress: run $run of $runs FAILED ($((SECONDS - start)) s), log in $log"
  # ctest's summary names each failing test: "  123 - Suite.Name (Failed)".
  while read -r name; do
    failures[$name]=$((${failures[$name]:-0} + 1))
    echo "---- $name"
    # The test's own output: ctest prints it after the test's status line, up to the next line
    # of its own ("Start ..." or another test's status).
    awk -v name="$name" '
      on && (/^ *Start +[0-9]+: / || /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /) { exit }
      /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / && index($0, " " name " ") && !/ Passed / { on = 1 }
      on { print }' "$log" | tail -n 300
  done < <(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (\(Failed\|Timeout\|SEGFAULT\|Subprocess aborted\|Exception\|Not Run\|.*\))$/\1/p' "$log")
done
summary="stress: $runs runs on cores $cores with $load busy loops, -j $jobs: $failed_runs failed"
for name in "${!failures[@]}"; do summary+="; $name ${failures[$name]}x"; done
echo "$summary"
[ "$failed_runs" = 0 ]
