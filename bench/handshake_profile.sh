#!/usr/bin/env bash
# What a new connection costs a server: full TLS 1.3 handshakes, each with one GET of the sample
# client's 2 KB script and "Connection: close" (build/bench/tls_clients), as the handshake case of
# bench/files_vs_servers.sh makes them. First the system calls per connection (strace -c on every
# thread of the server, divided by the connections made meanwhile; strace slows the server, so its
# run gives only the counts), then the processor time per connection of a run without strace, then a
# call-graph profile of a third run (perf record -e cpu-clock: this machine has no hardware
# counters), of which the top is printed by shared object and symbol.
#
#   bench/handshake_profile.sh [tovek|nginx] [seconds] [client threads]
#
# The perf data is left in $PROFILE_OUT (default /tmp/<server>-handshake-profile.data). Servers on
# BENCH_SERVER_CORES (nginx one worker process per core, the task one worker thread per core), the
# clients on BENCH_CLIENT_CORES.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
server=${1:-tovek}
duration=${2:-5}
threads=${3:-$(($(taskset -c "$client_cores" nproc) * 4))}
out=${PROFILE_OUT:-/tmp/$server-handshake-profile.data}
clients="$build_dir/bench/tls_clients"
[ -x "$clients" ] || { echo "no $clients: build first" >&2; exit 1; }

bench_setup
bench_install strace perf
mkdir -p "$work/www"
cp -r "$build_dir/src/tovek-files" "$work/www/tovek"
cp demo/client/main.js "$work/www/tovek/main.js"
case "$server" in
  tovek) bench_start_tovek "tovekFiles: \"$work/www/tovek\"" ;;
  nginx) bench_start_nginx "" ;;
  *) echo "usage: bench/handshake_profile.sh [tovek|nginx] [seconds] [client threads]" >&2; exit 2 ;;
esac
port=${bench_url[$server]##*:}
path=/tovek/main.js
[ "$(curl -sk -o /dev/null -w '%{http_code}' "${bench_url[$server]}$path")" = 200 ] || { echo "no 200 for $path" >&2; exit 1; }
handshakes() { taskset -c "$client_cores" "$clients" "$port" "$path" full "$duration" "$threads"; }
connections() { sed 's/.*connections=\([0-9]*\).*/\1/'; }
handshakes >/dev/null  # warm

# Every process of the server (nginx's workers, not its master), with all their threads.
pids=$(bench_server_pids "$server")
[ "$server" = nginx ] && pids=$(tail -n +2 <<<"$pids")
strace_args=()
for p in $pids; do strace_args+=(-p "$p"); done
strace -c -f "${strace_args[@]}" -o "$work/strace.txt" &
strace_pid=$!
sleep 1
n=$(handshakes | connections)
kill -INT "$strace_pid"
wait "$strace_pid" || true
echo "$server: system calls per connection ($n connections under strace):"
awk -v n="$n" '$1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" {
    calls = $4; name = $NF; if (NF == 6) errors = $5; else errors = 0
    total += calls
    printf "  %-16s %6.2f%s\n", name, calls / n, errors ? sprintf("  (%.2f failed)", errors / n) : ""
  } END { printf "  %-16s %6.2f\n", "all", total / n }' "$work/strace.txt"

before=$(bench_cpu_ticks "$server")
o=$(handshakes)
after=$(bench_cpu_ticks "$server")
awk -v t=$((after - before)) -v n="$(connections <<<"$o")" -v d="$duration" -v hz="$(getconf CLK_TCK)" \
  'BEGIN { printf "%s: %.0f connections/s, %.1f processor µs per connection\n", "'"$server"'", n / d, t * 1e6 / hz / n }'

perf record -q -e cpu-clock -g -p "$(echo $pids | tr ' ' ',')" -o "$out" -- sleep "$duration" 2>/dev/null &
perf_pid=$!
n=$(handshakes | connections)
wait "$perf_pid" || true
echo "perf run: $n connections (perf data: $out)"
perf report -i "$out" --no-children --sort dso,symbol --stdio 2>/dev/null | grep -E "^ +[0-9]" | cut -c1-120 | sed "s/ *$//" | head -n 40
