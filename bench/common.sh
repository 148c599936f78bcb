# Shared part of the HTTPS benchmarks against nginx; sourced, not run. It gives both servers the
# same certificate, cipher suites (the client's order preferred, as the task's listener does) and
# cores, and reads wrk's figures the same way for every case.
#
#   bench_setup                  wrk and nginx present, and bench_work_dir
#   bench_work_dir               a work directory $work removed at exit (with the processes whose
#                                ids are in bench_pids), $work/cert.pem and $work/key.pem (P-256,
#                                CN and SAN localhost)
#   bench_start_tovek [yaml]     the task on 127.0.0.1:18443 (BENCH_TOVEK_PORT; HTTPS; plain HTTP
#                                too on BENCH_HTTP_PORT when set) with these extra configuration
#                                lines, on a data directory of its own
#   bench_start_nginx conf       nginx on 127.0.0.1:18444 (BENCH_NGINX_PORT) with `conf` inside its server block
#   bench_same_answer path [curl args]
#                                both servers answer `path` with 200 and the same number of bytes
#                                (printed), else the benchmark stops
#   bench_wrk url [wrk args]     "rps p50_us p90_us p99_us bytes_per_s" of one wrk run
#   bench_cpu_ticks tovek|nginx  the server's processor time so far (user and system, in clock
#                                ticks; nginx: the master and its workers)
#   bench_cpu_us_per ticks rps   processor microseconds per request of a run of `duration` seconds
#                                that took `ticks` clock ticks at `rps` requests per second
#   bench_anon_kib tovek|nginx   the server's anonymous resident memory in KiB (nginx: its workers)
#   bench_median                 the median of the numbers on standard input (spaces or lines apart)
#
# Settings: BUILD_DIR (default build), BENCH_SERVER_CORES (0-1), BENCH_CLIENT_CORES (2-3),
# duration and connections (set by the caller before bench_wrk).

build_dir=${BUILD_DIR:-build}
cores=${BENCH_SERVER_CORES:-0-1}
client_cores=${BENCH_CLIENT_CORES:-2-3}
tovek_port=${BENCH_TOVEK_PORT:-18443}
tovek_url=https://127.0.0.1:$tovek_port
nginx_port=${BENCH_NGINX_PORT:-18444}
nginx_url=https://127.0.0.1:$nginx_port
suites13="TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256"
suites12="ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256"

bench_pids=()

bench_cleanup() {
  [ -n "${tovek_pid:-}" ] && kill "$tovek_pid" 2>/dev/null
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null
  # A negative id is a process group.
  for pid in "${bench_pids[@]}"; do kill -- "$pid" 2>/dev/null; done
  rm -rf "$work"
}

bench_install() {
  for p in "$@"; do
    command -v "$p" >/dev/null || { apt-get install -y -qq "$p" >/dev/null || { echo "cannot install $p" >&2; exit 1; }; }
  done
}

bench_setup() {
  bench_install wrk nginx
  # Debian starts nginx as a service on install; the benchmarks run their own instance only.
  systemctl stop nginx 2>/dev/null || service nginx stop 2>/dev/null || true
  bench_work_dir
}

bench_work_dir() {
  [ -x "$build_dir/src/tovek" ] || { echo "no $build_dir/src/tovek: build first (scripts/build.sh normal)" >&2; exit 1; }
  work=$(mktemp -d)
  trap bench_cleanup EXIT
  # nginx's workers drop root: without this they are refused the files (403) and the benchmark
  # would time error pages.
  chmod 755 "$work"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
}

bench_start_tovek() {
  export JURIX_DATA="$work/data"
  "$build_dir/platform/jurixadm" init >/dev/null
  cat > "$JURIX_DATA/tovek-config.yml" <<YML
host: "127.0.0.1"
port: $tovek_port
httpPort: ${BENCH_HTTP_PORT:-0}
cert: "$work/cert.pem"
key: "$work/key.pem"
${1:-}
YML
  taskset -c "$cores" "$build_dir/src/tovek" 2>"$work/tovek.err" &
  tovek_pid=$!
  # Any answer at all (a 302 for "/") means the listener is up.
  for _ in $(seq 50); do curl -sk -o /dev/null "$tovek_url/" && return 0; sleep 0.1; done
  echo "the task did not answer:" >&2; cat "$work/tovek.err" >&2; exit 1
}

bench_start_nginx() {
  local workers
  workers=$(taskset -c "$cores" nproc)
  cat > "$work/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx.pid;
error_log $work/nginx.err;
worker_rlimit_nofile 65536;
events { worker_connections 32768; }
http {
  access_log off;
  types { text/css css; text/html html; text/javascript js; application/json json; image/svg+xml svg; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers $suites12;
    ssl_conf_command Ciphersuites $suites13;
    ssl_prefer_server_ciphers off;
    ssl_session_cache shared:SSL:10m;
    ssl_session_tickets on;
    keepalive_requests 1000000;
    root $work/www;
$1
  }
}
CONF
  taskset -c "$cores" nginx -c "$work/nginx.conf"
  sleep 0.5
}

bench_same_answer() {
  local path=$1 t n
  shift
  t=$(curl -sk -o /dev/null -w '%{http_code} %{size_download}' "$@" "$tovek_url$path")
  n=$(curl -sk -o /dev/null -w '%{http_code} %{size_download}' "$@" "$nginx_url$path")
  [ "${t%% *}" = 200 ] && [ "$t" = "$n" ] || { echo "$path: tovek answers '$t', nginx '$n' (status, bytes)" >&2; exit 1; }
  echo "${t#* }"
}

bench_wrk() {
  local url=$1
  shift
  taskset -c "$client_cores" wrk -t2 -c"$connections" -d"${duration}s" --latency "$@" "$url" | awk '
    function us(v) { if (v ~ /us$/) return v+0; if (v ~ /ms$/) return (v+0)*1000; if (v ~ /s$/) return (v+0)*1000000; return v }
    function bytes(v) { if (v ~ /GB$/) return (v+0)*1073741824; if (v ~ /MB$/) return (v+0)*1048576; if (v ~ /KB$/) return (v+0)*1024; return v+0 }
    /Requests\/sec/ { rps=$2 } /Transfer\/sec/ { bps=bytes($2) }
    /^ +50%/ { p50=us($2) } /^ +90%/ { p90=us($2) } /^ +99%/ { p99=us($2) }
    END { printf "%s %s %s %s %.0f\n", rps, p50, p90, p99, bps }'
}

bench_server_pids() {
  if [ "$1" = tovek ]; then
    echo "$tovek_pid"
  else
    local master
    master=$(cat "$work/nginx.pid")
    echo "$master" $(pgrep -P "$master")
  fi
}

bench_cpu_ticks() {
  local pid sum=0
  for pid in $(bench_server_pids "$1"); do
    # Fields 14 and 15 of /proc/PID/stat, counted after the command name, which may hold spaces.
    sum=$((sum + $(sed 's/^.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }')))
  done
  echo "$sum"
}

bench_cpu_us_per() {
  awk -v t="$1" -v r="$2" -v d="$duration" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.1f", (r > 0) ? t * 1e6 / hz / (r * d) : 0 }'
}

bench_anon_kib() {
  local pid sum=0 pids
  pids=$(bench_server_pids "$1")
  [ "$1" = nginx ] && pids=${pids#* }
  for pid in $pids; do sum=$((sum + $(awk '/^RssAnon:/ { print $2 }' "/proc/$pid/status"))); done
  echo "$sum"
}

bench_median() {
  tr -s ' ' '\n' | sed '/^$/d' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
