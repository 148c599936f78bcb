#!/usr/bin/env bash
# HTTPS keep-alive throughput, latency and server processor time per request of the task's client
# file server against nginx (open_file_cache, gzip_static on), h2o (file.send-compressed) and
# lighttpd, all serving one copy of the sample web client with the same certificate, cipher
# suites (the client's order preferred) and cores, each answering with the fields the task sends.
# Four cases:
#   ordinary   a 2 KB script under a name without a content hash (main.js), which takes the file
#              server's ordinary path: no twin beside it
#   hashed     the same script under its content-hashed name (main-<hex>.js), which has a twin
#   gzip       a JSON file of about 100 KB compressed fetched with gzip accepted, so that every
#              server sends its ".gz" twin
#   5 MB       a 5 MB file
# and one of new connections:
#   handshake  full TLS 1.3 handshakes, each with one GET of the 2 KB script and "Connection:
#              close" (build/bench/tls_clients), from BENCH_HANDSHAKE_CLIENTS threads (default four
#              a client core, so that the server takes as many as it can): handshakes per second
#              and server processor µs per handshake
# Each case runs `rounds` times, every server once a round, in turn, the order reversed in every
# other round. The table shows the medians of the rounds' figures of each server and, for the
# task, the medians of the rounds' ratios to the best of the others in that round (below 1 for
# latency and processor time: the task answers faster, or for less): on a shared machine the runs
# of one round see about the same load. Processor time is that of each server's whole process tree
# over its run (/proc/PID/stat), which does not depend on whether wrk is the limit.
#
#   bench/files_vs_servers.sh [seconds] [connections] [rounds]
#
# BENCH_CASES picks some of the cases ("ordinary hashed gzip 5MB handshake", the default all).
#
# Needs a built tree (scripts/build.sh normal; BUILD_DIR names another). Installs wrk, nginx, h2o
# and lighttpd when missing (root). lighttpd has no setting for precompressed twins of its own: a
# rewrite on Accept-Encoding sends the twin, with the encoding field.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
duration=${1:-10}
connections=${2:-64}
rounds=${3:-3}

bench_setup
tls_clients="$build_dir/bench/tls_clients"
[ -x "$tls_clients" ] || { echo "no $tls_clients: build first" >&2; exit 1; }
handshake_clients=${BENCH_HANDSHAKE_CLIENTS:-$(($(taskset -c "$client_cores" nproc) * 4))}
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
hashed=$(cd "$root" && ls main-*.js)
# The script as a client without hashed names has it: the source's bytes, no twin.
cp demo/client/main.js "$root/main.js"

bench_start_tovek "tovekFiles: \"$root\""

# label|name|accept-encoding of each case
cases=("ordinary|main.js|" "hashed|$hashed|" "gzip|people.json|gzip" "5 MB|archive.bin|")
# What is measured: the picked cases, the handshakes last.
picked=" ${BENCH_CASES:-ordinary hashed gzip 5MB handshake} "
runs=()
for c in "${cases[@]}" "handshake|main.js|"; do
  label=${c%%|*}
  [[ "$picked" == *" ${label// /} "* ]] && runs+=("$c")
done
[ ${#runs[@]} -gt 0 ] || { echo "BENCH_CASES picks none of: ordinary hashed gzip 5MB handshake" >&2; exit 2; }
servers=(tovek nginx h2o lighttpd)
peers=(nginx h2o lighttpd)

# The fields the task sends for a case (the isolation, cache and configured fields) as "name: value"
# lines, without those every server makes itself.
task_fields() {
  local name=$1 enc=$2 headers
  headers=$(curl -sk -o /dev/null -D - ${enc:+-H "Accept-Encoding: $enc"} "$tovek_url/tovek/$name" | tr -d '\r')
  head -1 <<<"$headers" | grep -q ' 200' || { echo "the task answered /tovek/$name with: $(head -1 <<<"$headers")" >&2; exit 1; }
  tail -n +2 <<<"$headers" | awk -F': ' 'NF >= 2 {
    name = tolower($1)
    if (name ~ /^(date|server|connection|keep-alive|content-(length|type|encoding)|vary|accept-ranges|etag|last-modified|transfer-encoding)$/) next
    print $1 ": " substr($0, length($1) + 3) }'
}
# The fields with backslashes and double quotes escaped, for a quoted string of any of the servers.
quoted() { sed 's/\\/\\\\/g; s/"/\\"/g'; }

nginx_conf="    open_file_cache max=1000 inactive=60s;
    open_file_cache_valid 1s;
    open_file_cache_errors on;
"
h2o_paths=""
lighttpd_conf=""
rewrites=""
for c in "${cases[@]}"; do
  IFS='|' read -r _ name enc <<<"$c"
  fields=$(task_fields "$name" "$enc")
  nginx_conf+="    location = /tovek/$name {
      gzip_static on;
      gzip_vary on;
$(quoted <<<"$fields" | awk -F': ' 'NF >= 2 { printf "      add_header %s \"%s\" always;\n", $1, substr($0, length($1) + 3) }')
    }
"
  # h2o takes one field per header.add, and the key repeated.
  h2o_paths+="      /tovek/$name:
        file.file: \"$root/$name\"
        file.send-compressed: ON
$(quoted <<<"$fields" | awk 'NF { printf "        header.add: \"%s\"\n", $0 }')
"
  # A twin is sent under its own name, so the fields go with both names; only the twin says its
  # encoding, and both name the field they vary with, as the others do.
  rx="/tovek/$(sed 's/\./\\./g' <<<"$name")"
  twin=""
  [ -f "$root/$name.gz" ] && twin=', "Vary" => "Accept-Encoding"'
  lighttpd_conf+=$(printf '$HTTP["url"] =~ "^%s(\\.gz)?$" {\n  setenv.add-response-header = ( %s%s )\n}' "$rx" \
    "$(quoted <<<"$fields" | awk -F': ' 'NF >= 2 { printf "%s\"%s\" => \"%s\"", n++ ? ", " : "", $1, substr($0, length($1) + 3) }')" "$twin")$'\n'
  if [ -n "$twin" ]; then
    rewrites+="${rewrites:+, }\"^($rx)\$\" => \"\$1.gz\""
    lighttpd_conf+=$(printf '$HTTP["url"] == "/tovek/%s.gz" {\n  setenv.set-response-header = ( "Content-Encoding" => "gzip" )\n  mimetype.assign = ( "" => "%s" )\n}' \
      "$name" "$(curl -sk -o /dev/null -w '%{content_type}' "$tovek_url/tovek/$name")")$'\n'
  fi
done
lighttpd_conf+="\$REQUEST_HEADER[\"Accept-Encoding\"] =~ \"gzip\" {
  url.rewrite-once = ( $rewrites )
}"
bench_start_nginx "$nginx_conf"
bench_start_h2o "$h2o_paths"
bench_start_lighttpd "$lighttpd_conf"

# Every server must send the same bytes for every case, or the comparison means nothing.
declare -A bytes
for c in "${cases[@]}"; do
  IFS='|' read -r _ name enc <<<"$c"
  bytes[$name]=$(bench_same_answer "/tovek/$name" ${enc:+-H "Accept-Encoding: $enc"})
done
# What each negotiated with an OpenSSL client's own order, as wrk's.
for s in "${servers[@]}"; do
  printf '%s: %s\n' "$s" "$(openssl s_client -connect "127.0.0.1:${bench_url[$s]##*:}" </dev/null 2>/dev/null |
    sed -n 's/^New, \(.*\)$/\1/p')"
done

# "rps p50_us p99_us cpu_us" of one server's run on one case.
measure() {
  local server=$1 name=$2 enc=$3 before after rps p50 p99
  before=$(bench_cpu_ticks "$server")
  read -r rps p50 _ p99 _ < <(bench_wrk "${bench_url[$server]}/tovek/$name" ${enc:+-H "Accept-Encoding: $enc"})
  after=$(bench_cpu_ticks "$server")
  echo "$rps $p50 $p99 $(bench_cpu_us_per "$((after - before))" "$rps")"
}

# "hps 0 0 cpu_us" of one server's run of full handshakes: handshakes per second and processor
# µs per handshake, in the columns of req/s and processor time.
handshakes() {
  local server=$1 name=$2 before after out n secs
  before=$(bench_cpu_ticks "$server")
  out=$(taskset -c "$client_cores" "$tls_clients" "${bench_url[$server]##*:}" "/tovek/$name" full "$duration" "$handshake_clients")
  after=$(bench_cpu_ticks "$server")
  n=$(sed 's/.*connections=\([0-9]*\).*/\1/' <<<"$out")
  secs=$(sed 's/.*seconds=\([0-9.]*\).*/\1/' <<<"$out")
  awk -v t=$((after - before)) -v n="$n" -v s="$secs" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.0f 0 0 %.1f\n", n / s, t * 1e6 / hz / n }'
}

# figures[case,server,k] and ratios[case,k]: the rounds' values, k one of rps p50 p99 cpu.
declare -A figures ratios
keys=(rps p50 p99 cpu)
for round in $(seq "$rounds"); do
  order=("${servers[@]}")
  [ $((round % 2)) = 0 ] && order=(lighttpd h2o nginx tovek)
  for c in "${runs[@]}"; do
    IFS='|' read -r label name enc <<<"$c"
    declare -A this=()
    for s in "${order[@]}"; do
      if [ "$label" = handshake ]; then
        this[$s]=$(handshakes "$s" "$name")
      else
        this[$s]=$(measure "$s" "$name" "$enc")
      fi
      read -r -a v <<<"${this[$s]}"
      for i in 0 1 2 3; do figures[$c,$s,${keys[$i]}]+=" ${v[$i]}"; done
    done
    # The task against the best of the others this round: the most requests, the least of the rest.
    read -r -a v < <(for s in "${peers[@]}"; do echo "${this[$s]}"; done | awk -v t="${this[tovek]}" '
      { for (i = 1; i <= 4; i++) if (NR == 1 || (i == 1 ? $i > best[i] : $i < best[i])) best[i] = $i }
      END { split(t, tv, " "); for (i = 1; i <= 4; i++) printf "%.4f ", (best[i] > 0) ? tv[i] / best[i] : 0; print "" }')
    for i in 0 1 2 3; do ratios[$c,${keys[$i]}]+=" ${v[$i]}"; done
  done
  echo "round $round of $rounds done" >&2
done

printf '\nGET /tovek/... over HTTPS keep-alive, %s connections, %ss, servers on cores %s, wrk on %s, %s rounds; load average %s\n' \
  "$connections" "$duration" "$cores" "$client_cores" "$rounds" "$(cut -d' ' -f1-3 /proc/loadavg)"
echo "handshake: $handshake_clients client threads; its req/s column is handshakes per second, its cpu_us/req processor µs per handshake"
echo "each server: the medians of the rounds; tovek/best: the medians of the rounds' ratios to the best other server of the round, named where one was best in the medians"
printf '%-10s %-26s %9s %-10s %14s %14s %14s %16s\n' case file bytes server req/s p50_us p99_us cpu_us/req
for c in "${runs[@]}"; do
  IFS='|' read -r label name enc <<<"$c"
  declare -A med=()
  for s in "${servers[@]}"; do
    for k in "${keys[@]}"; do med[$s,$k]=$(bench_median <<<"${figures[$c,$s,$k]}"); done
    if [ "$label" = handshake ]; then
      printf '%-10s %-26s %9d %-10s %14.0f %14s %14s %16.1f\n' "$label" "$name" "${bytes[$name]}" "$s" \
        "${med[$s,rps]}" - - "${med[$s,cpu]}"
      continue
    fi
    printf '%-10s %-26s %9d %-10s %14.0f %14.0f %14.0f %16.1f\n' "$label" "$name${enc:+ ($enc)}" "${bytes[$name]}" "$s" \
      "${med[$s,rps]}" "${med[$s,p50]}" "${med[$s,p99]}" "${med[$s,cpu]}"
  done
  line=""
  for k in "${keys[@]}"; do
    if [ "$label" = handshake ] && { [ "$k" = p50 ] || [ "$k" = p99 ]; }; then
      line+=$(printf ' %14s' -)
      continue
    fi
    best=$(for s in "${peers[@]}"; do echo "$s ${med[$s,$k]}"; done |
      awk -v most="$([ "$k" = rps ] && echo 1 || echo 0)" 'NR == 1 || (most ? $2 > b : $2 < b) { b = $2; n = $1 } END { print n }')
    line+=$(printf ' %14s' "$(printf '%.2f %s' "$(bench_median <<<"${ratios[$c,$k]}")" "$best")")
  done
  printf '%-10s %-26s %9s %-10s%s\n' "$label" "" "" tovek/best "$line"
done
