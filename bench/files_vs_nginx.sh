#!/usr/bin/env bash
# HTTPS keep-alive throughput and latency of the task's client file server against nginx
# (gzip_static on), both serving one copy of the sample web client with the same certificate,
# cipher suites and cores. Three cases: a small script, a JSON file of about 100 KB compressed
# fetched with gzip accepted (so both send its ".gz" twin), and a 5 MB file. Each case runs
# `rounds` times, the two servers back to back within a round, and the table shows the median of
# the rounds' ratios: on a shared machine the two runs of one round see about the same load.
#
#   bench/files_vs_nginx.sh [seconds] [connections] [rounds]
#
# Needs a built tree (scripts/build.sh normal; BUILD_DIR names another). Installs wrk and nginx when missing (root).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
duration=${1:-10}
connections=${2:-64}
rounds=${3:-3}

bench_setup
client="$build_dir/src/tovek-files"
[ -f "$client/index.html" ] || { echo "no sample web client in $client: build first" >&2; exit 1; }
root="$work/www/tovek"
mkdir -p "$work/www"
cp -r "$client" "$root"

# The fixtures live in this copy only. The JSON is generated from a fixed seed, so every run
# compresses the same bytes; its size is scaled once to land near 100 KB compressed.
people_json() {
  awk -v n="$1" 'BEGIN {
    srand(1107); printf "["
    for (i = 0; i < n; i++) {
      id = ""; for (k = 0; k < 4; k++) id = id sprintf("%04x", int(rand() * 65536))
      printf "%s{\"id\":\"%s\",\"name\":\"Person %d\",\"org\":\"Org%d\",\"score\":%.3f,\"active\":%s}",
             i ? "," : "", id, i, int(rand() * 50), rand() * 1000, rand() < 0.5 ? "true" : "false"
    }
    print "]" }'
}
people_json 3000 > "$root/people.json"
size=$(gzip -9 -n -c "$root/people.json" | wc -c)
people_json $((3000 * 102400 / size)) > "$root/people.json"
gzip -9 -n -k "$root/people.json"
head -c $((5 * 1024 * 1024)) /dev/urandom > "$root/archive.bin"
small=$(cd "$root" && ls main-*.js)

bench_start_tovek "tovekFiles: \"$root\""

# name|accept-encoding of the case's requests
cases=("$small|" "people.json|gzip" "archive.bin|")

# nginx answers each case with the headers the task sends for it (the isolation, cache and
# configured headers), apart from those both servers make themselves.
locations=""
for c in "${cases[@]}"; do
  name=${c%%|*} enc=${c#*|}
  headers=$(curl -sk -o /dev/null -D - ${enc:+-H "Accept-Encoding: $enc"} "$tovek_url/tovek/$name" | tr -d '\r')
  head -1 <<<"$headers" | grep -q ' 200' || { echo "the task answered /tovek/$name with: $(head -1 <<<"$headers")" >&2; exit 1; }
  adds=$(tail -n +2 <<<"$headers" | awk -F': ' 'NF >= 2 {
    name = tolower($1)
    if (name ~ /^(date|server|connection|keep-alive|content-(length|type|encoding)|vary|accept-ranges|etag|last-modified|transfer-encoding)$/) next
    value = substr($0, length($1) + 3)
    printf "      add_header %s \"%s\" always;\n", $1, value }')
  locations+="    location = /tovek/$name {
      gzip_static on;
      gzip_vary on;
$adds
    }
"
done
bench_start_nginx "$locations"

# Both must send the same bytes for every case, or the comparison means nothing.
declare -A bytes
for c in "${cases[@]}"; do
  name=${c%%|*} enc=${c#*|}
  bytes[$name]=$(bench_same_answer "/tovek/$name" ${enc:+-H "Accept-Encoding: $enc"})
done

# Appends "tovek/nginx" of one figure to the list named by $1 (a ratio of 0 when nginx gave 0).
ratio_into() { local -n list=$1; list+=" $(awk -v a="$2" -v b="$3" 'BEGIN { printf "%.4f", (b > 0) ? a / b : 0 }')"; }

declare -A t_req n_req r_req r_50 r_99 r_bps r_cpu
for round in $(seq "$rounds"); do
  for c in "${cases[@]}"; do
    name=${c%%|*} enc=${c#*|}
    # Each server's processor time over its run, per request: what it costs whoever is the limit.
    t0=$(bench_cpu_ticks tovek)
    read -r t_rps t_50 _ t_99 t_bps < <(bench_wrk "$tovek_url/tovek/$name" ${enc:+-H "Accept-Encoding: $enc"})
    t1=$(bench_cpu_ticks tovek)
    n0=$(bench_cpu_ticks nginx)
    read -r n_rps n_50 _ n_99 n_bps < <(bench_wrk "$nginx_url/tovek/$name" ${enc:+-H "Accept-Encoding: $enc"})
    n1=$(bench_cpu_ticks nginx)
    ratio_into "r_cpu[$c]" "$(bench_cpu_us_per "$((t1 - t0))" "$t_rps")" "$(bench_cpu_us_per "$((n1 - n0))" "$n_rps")"
    t_req[$c]+=" $t_rps" n_req[$c]+=" $n_rps"
    ratio_into "r_req[$c]" "$t_rps" "$n_rps"
    ratio_into "r_50[$c]" "$t_50" "$n_50"
    ratio_into "r_99[$c]" "$t_99" "$n_99"
    ratio_into "r_bps[$c]" "$t_bps" "$n_bps"
  done
  echo "round $round of $rounds done" >&2
done

printf 'GET /tovek/... over HTTPS keep-alive, %s connections, %ss, servers on cores %s, %s rounds; load average %s\n' \
  "$connections" "$duration" "$cores" "$rounds" "$(cut -d' ' -f1-3 /proc/loadavg)"
echo "requests per second are the medians of the rounds; the last five columns are the medians of the rounds' ratios tovek/nginx (latency and server CPU per request below 1: the task answers faster, or for less)"
printf '%-24s %9s %12s %12s %7s %6s %6s %9s %8s\n' case bytes tovek_req/s nginx_req/s req/s p50 p99 transfer cpu/req
for c in "${cases[@]}"; do
  name=${c%%|*} enc=${c#*|}
  printf '%-24s %9d %12.0f %12.0f %7.2f %6.2f %6.2f %9.2f %8.2f\n' "$name${enc:+ ($enc)}" "${bytes[$name]}" \
    "$(bench_median <<<"${t_req[$c]}")" "$(bench_median <<<"${n_req[$c]}")" "$(bench_median <<<"${r_req[$c]}")" \
    "$(bench_median <<<"${r_50[$c]}")" "$(bench_median <<<"${r_99[$c]}")" "$(bench_median <<<"${r_bps[$c]}")" \
    "$(bench_median <<<"${r_cpu[$c]}")"
done
