#!/usr/bin/env bash
# Two builds of the task against each other on one path: both servers up at once on the same cores
# (BENCH_SERVER_CORES) with the same files and settings, wrk alternating between them, the older
# build first in odd rounds and the newer first in even ones, each server's processor time read from
# /proc around its own run. On a machine that swings, this is what tells a change from the machine:
# the same build against itself reads within a few per cent in the median.
#
#   OLD_BUILD_DIR=../old/build bash bench/builds_ab.sh [seconds] [connections] [rounds] [path]
#
# The newer build is BUILD_DIR (default build). `path` defaults to the sample client's small script
# under /tovek/; "style" is /static/style.css. Prints each round's requests per second and server
# processor µs per request of both, the ratios new/old, then the medians of the ratios.
#
# `path` "full" or "resumed" measures new connections instead (build/bench/tls_clients, a full or a
# resumed handshake and one GET of /static/style.css each): both builds are loaded at the same time,
# each by half the clients, so that the two see the same machine at every moment; per connection
# in place of per request. The same build against itself reads within about two per cent in the
# median of ten rounds.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
duration=${1:-5}
connections=${2:-64}
rounds=${3:-6}
path=${4:-}
old_dir=${OLD_BUILD_DIR:?OLD_BUILD_DIR names the older build tree}
[ -x "$old_dir/src/tovek" ] || { echo "no $old_dir/src/tovek" >&2; exit 1; }
bench_install wrk
bench_work_dir
root="$work/www/tovek"
mkdir -p "$work/www"
cp -r "$build_dir/src/tovek-files" "$root"
handshakes=""
case "$path" in
  "") path=/tovek/$(cd "$root" && ls main-*.js | head -1) ;;
  style) path=/static/style.css ;;
  full|resumed) handshakes=$path path=/static/style.css ;;
esac
clients="$build_dir/bench/tls_clients"
[ -z "$handshakes" ] || [ -x "$clients" ] || { echo "no $clients: build first" >&2; exit 1; }

ports=("$tovek_port" "$nginx_port")  # the older build on the first, the newer on the second
start() { # build-dir port
  export JURIX_DATA="$work/data$2"
  "$1/platform/jurixadm" init >/dev/null
  printf 'host: "127.0.0.1"\nport: %s\nhttpPort: 0\ncert: "%s"\nkey: "%s"\ntovekFiles: "%s"\n' \
    "$2" "$work/cert.pem" "$work/key.pem" "$root" >"$JURIX_DATA/tovek-config.yml"
  taskset -c "$cores" "$1/src/tovek" 2>"$work/tovek$2.err" &
  bench_pids+=($!)
  for _ in $(seq 50); do curl -sk -o /dev/null "https://127.0.0.1:$2/" && return 0; sleep 0.1; done
  echo "the task in $1 did not start:" >&2
  cat "$work/tovek$2.err" >&2
  exit 1
}
start "$old_dir" "${ports[0]}"
start "$build_dir" "${ports[1]}"
for p in "${ports[@]}"; do
  echo "https://127.0.0.1:$p$path: $(curl -sk -o /dev/null -w '%{http_code} %{size_download} bytes' "https://127.0.0.1:$p$path")"
done

ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
measure() { # index -> "rps us_per_request"
  local before after rps
  before=$(ticks "${bench_pids[$1]}")
  read -r rps _ < <(bench_wrk "https://127.0.0.1:${ports[$1]}$path")
  after=$(ticks "${bench_pids[$1]}")
  echo "$rps $(bench_cpu_us_per $((after - before)) "$rps")"
}
# Both builds at once, each with half the clients: "conn/s µs/conn" of the older, then the newer.
handshakes_at_once() {
  local threads before0 before1 after0 after1 i n r s
  threads=$(taskset -c "$client_cores" nproc)
  before0=$(ticks "${bench_pids[0]}") before1=$(ticks "${bench_pids[1]}")
  taskset -c "$client_cores" "$clients" "${ports[0]}" "$path" "$handshakes" "$duration" "$threads" >"$work/hs0" &
  local other=$!
  taskset -c "$client_cores" "$clients" "${ports[1]}" "$path" "$handshakes" "$duration" "$threads" >"$work/hs1"
  wait "$other"
  after0=$(ticks "${bench_pids[0]}") after1=$(ticks "${bench_pids[1]}")
  for i in 0 1; do
    read -r n r s < <(sed 's/connections=\([0-9]*\) resumed=\([0-9]*\) seconds=\([0-9.]*\)/\1 \2 \3/' "$work/hs$i")
    # A resumption case that did not resume measures the wrong thing.
    if [ "$handshakes" = resumed ] && [ $((r * 100)) -lt $((n * 95)) ]; then
      echo "the build on ${ports[$i]} resumed only $r of $n connections" >&2
      exit 1
    fi
    local t=$((i == 0 ? after0 - before0 : after1 - before1))
    awk -v t="$t" -v n="$n" -v s="$s" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.0f %.1f ", n / s, t * 1e6 / hz / n }'
  done
  echo
}
unit=req what="$connections connections"
[ -n "$handshakes" ] && unit=conn what="$handshakes handshakes"
rps_ratios=() cpu_ratios=()
for round in $(seq "$rounds"); do
  if [ -n "$handshakes" ]; then
    read -r orps ocpu nrps ncpu < <(handshakes_at_once)
  elif [ $((round % 2)) = 1 ]; then
    read -r orps ocpu < <(measure 0); read -r nrps ncpu < <(measure 1)
  else
    read -r nrps ncpu < <(measure 1); read -r orps ocpu < <(measure 0)
  fi
  r=$(awk -v n="$nrps" -v o="$orps" 'BEGIN { printf "%.3f", n / o }')
  c=$(awk -v n="$ncpu" -v o="$ocpu" 'BEGIN { printf "%.3f", (o > 0 ? n / o : 0) }')
  rps_ratios+=("$r") cpu_ratios+=("$c")
  printf 'round %s: old %8.0f %s/s %6s µs/%s | new %8.0f %s/s %6s µs/%s | new/old %s/s %s, CPU %s\n' \
    "$round" "$orps" $unit "$ocpu" $unit "$nrps" $unit "$ncpu" $unit $unit "$r" "$c"
done
printf 'medians new/old over %s rounds (%ss, %s, servers on cores %s): %s/s %s, CPU per %s %s\n' \
  "$rounds" "$duration" "$what" "$cores" $unit \
  "$(bench_median <<<"${rps_ratios[*]}")" $unit "$(bench_median <<<"${cpu_ratios[*]}")"
