#!/usr/bin/env bash
# What the task does per keep-alive request for one client file: its system calls counted over a
# run (strace -c on every thread, divided by the requests wrk made meanwhile) and a call-graph
# profile of a second run (perf record -e cpu-clock, a software clock: this machine has no
# hardware counters), of which the top is printed. strace slows the task down; its run gives only
# the counts, the perf run the shares.
#
#   bench/file_profile.sh [case] [seconds] [connections]
#
# `case` is "ordinary" (main.js, no content hash in its name: the file server's ordinary path),
# "hashed" (the same script under its content-hashed name) or a path below the root. The perf data
# is left in $PROFILE_OUT (default /tmp/tovek-file-profile.data) for perf report.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
case_name=${1:-ordinary}
duration=${2:-5}
connections=${3:-64}
out=${PROFILE_OUT:-/tmp/tovek-file-profile.data}

bench_setup
bench_install strace perf
root="$work/www/tovek"
mkdir -p "$work/www"
cp -r "$build_dir/src/tovek-files" "$root"
cp demo/client/main.js "$root/main.js"
case "$case_name" in
  ordinary) path=/tovek/main.js ;;
  hashed) path=/tovek/$(cd "$root" && ls main-*.js | head -1) ;;
  *) path=$case_name ;;
esac
bench_start_tovek "tovekFiles: \"$root\""
url=$tovek_url$path
[ "$(curl -sk -o /dev/null -w '%{http_code}' "$url")" = 200 ] || { echo "no 200 for $path" >&2; exit 1; }
bench_wrk "$url" >/dev/null  # warm: the files kept, the sessions made

requests() { # wrk's output -> the number of requests it made
  awk '/requests in/ { print $1 }'
}

strace -c -f -p "$tovek_pid" -o "$work/strace.txt" &
strace_pid=$!
sleep 1
n=$(taskset -c "$client_cores" wrk -t2 -c"$connections" -d"${duration}s" "$url" | requests)
kill -INT "$strace_pid"
wait "$strace_pid" || true
echo "system calls per request ($n requests under strace):"
awk -v n="$n" '$1 ~ /^[0-9.]+$/ && NF >= 5 {
    calls = $4; name = $NF; if (NF == 6) errors = $5; else errors = 0
    printf "  %-16s %6.2f%s\n", name, calls / n, errors ? sprintf("  (%.2f failed)", errors / n) : ""
  }' "$work/strace.txt"

perf record -q -e cpu-clock -g -p "$tovek_pid" -o "$out" -- sleep "$duration" 2>/dev/null &
perf_pid=$!
read -r rps p50 _ <<<"$(bench_wrk "$url")"
wait "$perf_pid" || true
echo "perf run: $rps req/s, p50 $p50 µs (perf data: $out)"
perf report -i "$out" --no-children --sort dso,symbol --stdio 2>/dev/null | grep -E "^ +[0-9]" | cut -c1-110 | sed "s/ *$//" | head -n 30
