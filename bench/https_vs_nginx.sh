#!/usr/bin/env bash
# What an HTTPS connection costs the task against nginx, both serving the same small fixed-path
# answer with the same certificate and cipher suites, pinned to the same cores:
#   keep-alive   requests per second and latency of keep-alive GETs (wrk)
#   full         server processor time per new connection with a full handshake and one GET
#   resumed      the same with the session resumed (tickets, or the session cache); both servers
#                keep resumption on
#   idle N       anonymous resident memory per idle connection with N connections open
# Each case runs `rounds` times, the two servers back to back within a round, and prints the
# median of the rounds' ratios tovek/nginx (below 1: the task is faster or smaller): on a shared
# machine the two servers of one round see about the same load.
#
#   bench/https_vs_nginx.sh [seconds] [connections] [rounds]
#
# Needs a built tree (scripts/build.sh normal; BUILD_DIR names another). Installs wrk and nginx
# when missing (root). Raises its own descriptor limit for the idle connections (BENCH_IDLE,
# default "1000 10000"). BENCH_CASES picks the cases to run, some of "keep-alive full resumed
# idle" (default all of them). BENCH_AT_ONCE=1 loads both servers at the same time in the handshake
# cases, each by half the clients: on a loaded machine whose speed swings from one run to the next
# that tells far finer differences than runs back to back.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
duration=${1:-10}
connections=${2:-64}
rounds=${3:-3}
idle_counts=${BENCH_IDLE:-1000 10000}
picked=" ${BENCH_CASES:-keep-alive full resumed idle} "
for c in $picked; do
  case "$c" in keep-alive|full|resumed|idle) ;; *) echo "unknown case in BENCH_CASES: $c" >&2; exit 2 ;; esac
done
picks() { [[ "$picked" == *" $1 "* ]]; }
path=/static/style.css
clients="$build_dir/bench/tls_clients"
[ -x "$clients" ] || { echo "no $clients: build first" >&2; exit 1; }

# Each server holds one descriptor per idle connection, the client as many again.
most=$(tr ' ' '\n' <<<"$idle_counts" | sort -n | tail -1)
ulimit -n $((most + 1024)) 2>/dev/null || { echo "cannot raise the descriptor limit to $((most + 1024))" >&2; exit 1; }

bench_setup
bench_start_tovek

# nginx with the same answer: the bytes the task serves at $path.
mkdir -p "$work/www/static"
curl -sk "$tovek_url$path" -o "$work/www$path"
[ -s "$work/www$path" ] || { echo "the task did not answer $path:" >&2; cat "$work/tovek.err" >&2; exit 1; }
bench_start_nginx ""
bench_same_answer "$path" >/dev/null

port_of() { [ "$1" = tovek ] && echo "$tovek_port" || echo "$nginx_port"; }
url_of() { [ "$1" = tovek ] && echo "$tovek_url" || echo "$nginx_url"; }
client_threads=$(($(taskset -c "$client_cores" nproc) * 2))

# "rps p50_us p99_us cpu_us" of keep-alive GETs, the last the server's processor microseconds per
# request (a figure that does not depend on whether the client is the limit).
keep_alive() {
  local rps p50 p99 before after
  before=$(bench_cpu_ticks "$1")
  read -r rps p50 _ p99 _ < <(bench_wrk "$(url_of "$1")$path")
  after=$(bench_cpu_ticks "$1")
  echo "$rps $p50 $p99 $(bench_cpu_us_per "$((after - before))" "$rps")"
}

# Processor microseconds of the server per connection of this kind, from the clock ticks it took
# and what the clients printed.
us_per_connection() {
  local server=$1 kind=$2 ticks=$3 out=$4 n r
  n=$(sed 's/.*connections=\([0-9]*\).*/\1/' <<<"$out")
  r=$(sed 's/.*resumed=\([0-9]*\).*/\1/' <<<"$out")
  # A resumption case that did not resume measures the wrong thing.
  if [ "$kind" = resumed ] && [ $((r * 100)) -lt $((n * 95)) ]; then
    echo "$server resumed only $r of $n connections" >&2
    exit 1
  fi
  awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v n="$n" 'BEGIN { printf "%.1f\n", t * 1e6 / hz / n }'
}

# Processor microseconds of the server per connection of this kind (full or resumed).
per_connection() {
  local server=$1 kind=$2 before after out
  before=$(bench_cpu_ticks "$server")
  out=$(taskset -c "$client_cores" "$clients" "$(port_of "$server")" "$path" "$kind" "$duration" "$client_threads")
  after=$(bench_cpu_ticks "$server")
  us_per_connection "$server" "$kind" $((after - before)) "$out"
}

# The same of both servers loaded at once, each by half the clients, so that both meet the same
# machine at every moment: "tovek nginx".
per_connection_at_once() {
  local kind=$1 server pid
  declare -A before after
  for server in tovek nginx; do before[$server]=$(bench_cpu_ticks "$server"); done
  taskset -c "$client_cores" "$clients" "$tovek_port" "$path" "$kind" "$duration" $((client_threads / 2)) >"$work/at_once.tovek" &
  pid=$!
  taskset -c "$client_cores" "$clients" "$nginx_port" "$path" "$kind" "$duration" $((client_threads / 2)) >"$work/at_once.nginx"
  wait "$pid"
  for server in tovek nginx; do after[$server]=$(bench_cpu_ticks "$server"); done
  for server in tovek nginx; do
    us_per_connection "$server" "$kind" $((after[$server] - before[$server])) "$(cat "$work/at_once.$server")"
  done | tr '\n' ' '
  echo
}

# Both servers keep what an earlier round's connections freed and hand it to the next ones, so
# that from the second round on their memory grew by less than the connections take (nginx's read
# 0 or less per connection): each measurement starts on a fresh server, nginx on fresh workers (a
# reload) and the task restarted. The task's restart runs in this shell, which keeps its process id.
fresh_tovek() {
  kill "$tovek_pid"
  wait "$tovek_pid" 2>/dev/null || true
  bench_start_tovek
}
fresh_nginx_workers() {
  local master old p alive
  master=$(cat "$work/nginx.pid")
  old=$(pgrep -P "$master")
  kill -HUP "$master"
  for _ in $(seq 100); do
    alive=0
    for p in $old; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && [ "$(pgrep -P "$master" | wc -l)" -gt 0 ] && break
    sleep 0.1
  done
  sleep 0.5
}

# KiB of anonymous memory per connection with `count` idle connections open.
per_idle_connection() {
  local server=$1 count=$2 before after hold
  [ "$server" = nginx ] && fresh_nginx_workers
  before=$(bench_anon_kib "$server")
  hold="$work/hold"
  rm -f "$hold.in" && mkfifo "$hold.in"
  # Enough threads that each connection is asked again well within the task's five idle seconds.
  taskset -c "$client_cores" "$clients" "$(port_of "$server")" "$path" hold "$count" $((count / 250 + client_threads)) \
    <"$hold.in" >"$hold.out" &
  local pid=$!
  exec 3>"$hold.in"
  while ! grep -q ready "$hold.out" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || { echo "the idle clients of $server stopped" >&2; exit 1; }
    sleep 0.2
  done
  sleep 1
  after=$(bench_anon_kib "$server")
  exec 3>&-
  wait "$pid"
  local reopened
  reopened=$(sed -n 's/^reopened=//p' "$hold.out")
  [ "${reopened:-0}" = 0 ] || echo "$server closed $reopened of $count idle connections early; they were opened again" >&2
  awk -v a="$after" -v b="$before" -v n="$count" 'BEGIN { printf "%.2f\n", (a - b) / n }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0) ? a / b : 0 }'; }

declare -A values ratios
note() {  # case, tovek value, nginx value
  values[$1]="${values[$1]:-} $2/$3"
  ratios[$1]="${ratios[$1]:-} $(ratio "$2" "$3")"
}

cases=()
picks keep-alive && cases+=("keep-alive req/s" "keep-alive p50" "keep-alive p99" "keep-alive CPU per request")
for kind in full resumed; do picks "$kind" && cases+=("$kind handshake CPU"); done
if picks idle; then for n in $idle_counts; do cases+=("idle memory at $n"); done; fi

for round in $(seq "$rounds"); do
  if picks keep-alive; then
    read -r t_rps t_50 t_99 t_cpu < <(keep_alive tovek)
    read -r n_rps n_50 n_99 n_cpu < <(keep_alive nginx)
    note "keep-alive req/s" "$t_rps" "$n_rps"
    note "keep-alive p50" "$t_50" "$n_50"
    note "keep-alive p99" "$t_99" "$n_99"
    note "keep-alive CPU per request" "$t_cpu" "$n_cpu"
  fi
  for kind in full resumed; do
    picks "$kind" || continue
    if [ -n "${BENCH_AT_ONCE:-}" ]; then
      read -r t n < <(per_connection_at_once "$kind")
    else
      t=$(per_connection tovek "$kind")
      n=$(per_connection nginx "$kind")
    fi
    note "$kind handshake CPU" "$t" "$n"
  done
  for count in $idle_counts; do
    picks idle || break
    fresh_tovek
    t=$(per_idle_connection tovek "$count")
    n=$(per_idle_connection nginx "$count")
    note "idle memory at $count" "$t" "$n"
  done
  echo "round $round of $rounds done" >&2
done

printf 'GET %s over HTTPS, servers on cores %s, clients on %s, %s rounds; load average %s\n' \
  "$path" "$cores" "$client_cores" "$rounds" "$(cut -d' ' -f1-3 /proc/loadavg)"
shaking="$client_threads clients"
[ -n "${BENCH_AT_ONCE:-}" ] && shaking="$((client_threads / 2)) clients each, both servers at once"
echo "keep-alive: $connections connections, ${duration}s; handshakes: $shaking, ${duration}s, CPU in µs per connection; memory in KiB per connection"
printf '%-26s %8s  %s\n' case ratio "tovek/nginx of each round"
for c in "${cases[@]}"; do
  printf '%-26s %8s  %s\n' "$c" "$(bench_median <<<"${ratios[$c]}")" "${values[$c]# }"
done
