#!/usr/bin/env bash
# What the session road costs: HTTPS keep-alive requests per second of GET /tovek/userConfig.json
# with a valid session cookie (cookie opened, store looked up, JSON written) against the same
# task's /tovek/extid (no session), over the same number of connections carrying the same cookie.
# Before that, the session store's memory per session (build/bench/session_store_memory).
#
#   bench/session_bench.sh [seconds] [connections] [rounds]
#
# Needs a built tree (scripts/build.sh normal; BUILD_DIR names another). Installs wrk when missing (root).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
duration=${1:-10}
connections=${2:-64}
rounds=${3:-3}

bench_setup
bench_start_tovek 'users:
  bench:
    personAbbr: "Bench User/Example"
    mailServerAbbr: "Mail1/Example"'

set_cookie=$(curl -sk -o /dev/null -D - --data-raw 'URL=%2F&USERID=bench&return_url=' "$tovek_url/login" |
  sed -n 's/^Set-Cookie: session=\([^;]*\);.*/\1/p')
[ -n "$set_cookie" ] || { echo "the bench user could not log in:" >&2; cat "$work/tovek.err" >&2; exit 1; }
cookie="Cookie: session=$set_cookie"
answer=$(curl -sk -H "$cookie" "$tovek_url/tovek/userConfig.json")
[ "$answer" = '{"userCN":"Bench User/Example","homeServerCN":"Mail1/Example"}' ] ||
  { echo "userConfig.json answered: $answer" >&2; exit 1; }

# The store's memory first, so that the throughput's lines end the output.
"$build_dir/bench/session_store_memory"
echo

# One round runs both routes back to back, their order alternating from round to round, and
# the median of the rounds' ratios counts: the runs share the machine, so a round's two runs see
# much the same load while rounds far apart may not. The server's processor time per request of
# each route does not depend on how fast the client is.
hz=$(getconf CLK_TCK)
# "rps cpu_us_per_request" of one run of `url`.
measure() {
  local before after rps
  before=$(bench_cpu_ticks tovek)
  read -r rps _ < <(bench_wrk "$@")
  after=$(bench_cpu_ticks tovek)
  awk -v r="$rps" -v t=$((after - before)) -v hz="$hz" -v d="$duration" \
    'BEGIN { printf "%s %.1f\n", r, (r > 0 ? t * 1e6 / hz / (r * d) : 0) }'
}
s_rps=() x_rps=() s_cpu=() x_cpu=() ratios=() cpu_ratios=()
for round in $(seq "$rounds"); do
  if [ $((round % 2)) = 1 ]; then
    read -r sr sc < <(measure "$tovek_url/tovek/userConfig.json" -H "$cookie")
    read -r xr xc < <(measure "$tovek_url/tovek/extid" -H "$cookie")
  else
    read -r xr xc < <(measure "$tovek_url/tovek/extid" -H "$cookie")
    read -r sr sc < <(measure "$tovek_url/tovek/userConfig.json" -H "$cookie")
  fi
  s_rps+=("$sr") x_rps+=("$xr") s_cpu+=("$sc") x_cpu+=("$xc")
  ratios+=("$(awk -v s="$sr" -v x="$xr" 'BEGIN { printf "%.2f", (1 - s / x) * 100 }')")
  cpu_ratios+=("$(awk -v s="$sc" -v x="$xc" 'BEGIN { printf "%.2f", (x > 0 ? (s / x - 1) * 100 : 0) }')")
done
printf 'HTTPS keep-alive, %s connections, %ss per run, %s rounds, server on cores %s\n' \
  "$connections" "$duration" "$rounds" "$cores"
printf '%-32s %12s %18s   %s\n' route 'req/s (median)' 'server µs/req' 'rounds (req/s)' \
  '/tovek/userConfig.json (session)' "$(bench_median <<<"${s_rps[*]}")" "$(bench_median <<<"${s_cpu[*]}")" "${s_rps[*]}" \
  '/tovek/extid (no session)' "$(bench_median <<<"${x_rps[*]}")" "$(bench_median <<<"${x_cpu[*]}")" "${x_rps[*]}"
printf 'session road, server processor time per request: %+.1f %% (rounds: %s)\n' \
  "$(bench_median <<<"${cpu_ratios[*]}")" "${cpu_ratios[*]}"
printf 'session road: %.1f %% of throughput (median of the rounds: %s; goal: at most 15 %%)\n' \
  "$(bench_median <<<"${ratios[*]}")" "${ratios[*]}"

