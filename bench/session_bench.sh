#!/usr/bin/env bash
# What the session road costs: HTTPS keep-alive requests per second of GET /tovek/userConfig.json
# with a valid session cookie (cookie opened, store looked up, JSON written) against the same
# task's /tovek/extid (no session), over the same number of connections carrying the same cookie.
# Then the session store's memory per session (build/bench/session_store_memory).
#
#   bench/session_bench.sh [seconds] [connections]
#
# Needs a built tree (scripts/build.sh normal; BUILD_DIR names another). Installs wrk when missing (root).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
duration=${1:-10}
connections=${2:-64}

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

# Two rounds each, alternating, and the better round of each counts: the runs share the machine.
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b ? a : b) }'; }
s_best=0 x_best=0
for _ in 1 2; do
  read -r s_rps _ < <(bench_wrk "$tovek_url/tovek/userConfig.json" -H "$cookie")
  read -r x_rps _ < <(bench_wrk "$tovek_url/tovek/extid" -H "$cookie")
  s_best=$(best "$s_best" "$s_rps")
  x_best=$(best "$x_best" "$x_rps")
done
printf 'HTTPS keep-alive, %s connections, %ss per run, server on cores %s\n' "$connections" "$duration" "$cores"
printf '%-32s %12s\n' route req/s '/tovek/userConfig.json (session)' "$s_best" '/tovek/extid (no session)' "$x_best"
awk -v s="$s_best" -v x="$x_best" \
  'BEGIN { printf "session road: %.1f %% of throughput (goal: at most 15 %%)\n", (1 - s / x) * 100 }'

"$build_dir/bench/session_store_memory"
