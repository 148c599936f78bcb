#!/usr/bin/env bash
# Builds the fuzz tree (build-fuzz/, clang) and runs every libFuzzer target of fuzz/:
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# Each target first replays its committed corpus (fuzz/corpus/NAME/: seeds and the inputs of past
# findings), then mutates for SECONDS (default 60). New inputs go to build-fuzz/fuzz-corpus/NAME/,
# findings to build-fuzz/fuzz-findings/NAME/; the script fails when any target found something.
# TOVEK_FUZZ_RUNS=N stops each target after N executions instead (SECONDS still bounds it).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift
wanted=("$@")

bash scripts/build.sh fuzz >/dev/null
list=build-fuzz/fuzz/targets.txt
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
while read -r name flags; do
  [ -n "$name" ] || continue
  if [ ${#wanted[@]} -gt 0 ] && [[ " ${wanted[*]} " != *" $name "* ]]; then continue; fi
  work=build-fuzz/fuzz-corpus/$name
  findings=build-fuzz/fuzz-findings/$name/
  mkdir -p "$work" "$findings"
  runs=()
  [ -n "${TOVEK_FUZZ_RUNS:-}" ] && runs=(-runs="$TOVEK_FUZZ_RUNS")
  log=build-fuzz/fuzz-$name.log
  # shellcheck disable=SC2086  # the flags are separate words
  if build-fuzz/fuzz/fuzz_$name $flags -max_total_time="$seconds" "${runs[@]}" -print_final_stats=1 \
       -artifact_prefix="$findings" "$work" fuzz/corpus/$name >"$log" 2>&1; then
    echo "fuzz $name: $(grep -m1 -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$') runs, no finding"
  else
    echo "fuzz $name: FAILED; the report is in $log, the input in $findings" >&2
    grep -E -m5 'ERROR:|SUMMARY:|fuzz property failed' "$log" >&2 || tail -20 "$log" >&2
    status=1
  fi
done <"$list"
exit $status
