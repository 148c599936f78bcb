#!/usr/bin/env bash
# HTTPS keep-alive throughput and latency of the task against nginx, both serving the same small
# fixed-path answer with the same certificate and cipher suites, pinned to the same cores.
#
#   bench/https_vs_nginx.sh [seconds] [connections]
#
# Needs a built tree (scripts/build.sh normal; BUILD_DIR names another). Installs wrk and nginx when missing (root).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
duration=${1:-10}
connections=${2:-64}
path=/static/style.css

bench_setup
bench_start_tovek

# nginx with the same answer: the bytes the task serves at $path.
mkdir -p "$work/www/static"
curl -sk "$tovek_url$path" -o "$work/www$path"
[ -s "$work/www$path" ] || { echo "the task did not answer $path:" >&2; cat "$work/tovek.err" >&2; exit 1; }
bench_start_nginx ""
bench_same_answer "$path" >/dev/null

read -r t_rps t_50 t_90 t_99 _ < <(bench_wrk "$tovek_url$path")
read -r n_rps n_50 n_90 n_99 _ < <(bench_wrk "$nginx_url$path")
printf 'GET %s over HTTPS keep-alive, %s connections, %ss, servers on cores %s\n' "$path" "$connections" "$duration" "$cores"
printf '%-8s %12s %10s %10s %10s\n' server req/s p50_us p90_us p99_us
printf '%-8s %12s %10s %10s %10s\n' tovek "$t_rps" "$t_50" "$t_90" "$t_99" nginx "$n_rps" "$n_50" "$n_90" "$n_99"
awk -v a="$t_rps" -v b="$n_rps" -v c="$t_50" -v d="$n_50" -v e="$t_99" -v f="$n_99" \
  'BEGIN { printf "ratio tovek/nginx: req/s %.2f, p50 latency %.2f, p99 latency %.2f\n", a/b, c/d, e/f }'
