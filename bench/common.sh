# Shared part of the HTTPS benchmarks against other servers; sourced, not run. It gives every
# server the same certificate, cipher suites (the client's order preferred, as the task's listener
# does) and cores, and reads wrk's figures the same way for every case.
#
#   bench_setup                  wrk and nginx present, and bench_work_dir
#   bench_work_dir               a work directory $work removed at exit (with the processes whose
#                                ids are in bench_pids), $work/cert.pem and $work/key.pem (P-256,
#                                CN and SAN localhost)
#   bench_start_tovek [yaml]     the task on 127.0.0.1:18443 (BENCH_TOVEK_PORT; HTTPS; plain HTTP
#                                too on BENCH_HTTP_PORT when set) with these extra configuration
#                                lines, on a data directory of its own
#   bench_start_nginx conf       nginx on 127.0.0.1:18444 (BENCH_NGINX_PORT) with `conf` inside its server block
#   bench_start_h2o paths        h2o on 127.0.0.1:18445 (BENCH_H2O_PORT; installed when missing)
#                                with `paths` (YAML, indented by eight) as its host's paths
#   bench_start_lighttpd conf [http]
#                                lighttpd on 127.0.0.1:18446 (BENCH_LIGHTTPD_PORT; installed when
#                                missing) serving $work/www over HTTPS (plain HTTP with `http`),
#                                with `conf` after its settings
#   bench_lighttpd_tls           lighttpd's TLS settings (certificate, suites, the client's order)
#   bench_same_answer path [curl args]
#                                every server started answers `path` with 200 and the task's
#                                number of bytes (printed), else the benchmark stops
#   bench_wrk url [wrk args]     "rps p50_us p90_us p99_us bytes_per_s" of one wrk run
#   bench_cpu_ticks server       the server's processor time so far (user and system, in clock
#                                ticks, of its whole process tree: nginx's master and workers)
#   bench_cpu_us_per ticks rps   processor microseconds per request of a run of `duration` seconds
#                                that took `ticks` clock ticks at `rps` requests per second
#   bench_anon_kib tovek|nginx   the server's anonymous resident memory in KiB (nginx: its workers)
#   bench_descendants pid        the process and all it forked, one id a line
#   bench_tree_ticks pid         clock ticks of the process and all it forked, with the children
#                                they have already waited for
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
h2o_port=${BENCH_H2O_PORT:-18445}
lighttpd_port=${BENCH_LIGHTTPD_PORT:-18446}
suites13="TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256"
suites12="ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256"

bench_pids=()
# The servers started so far, each with its address and the process at the root of its tree.
declare -A bench_url bench_root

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
  bench_url[tovek]=$tovek_url bench_root[tovek]=$tovek_pid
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
  bench_url[nginx]=$nginx_url bench_root[nginx]=$(cat "$work/nginx.pid")
}

# Waits until `url` answers at all; the server's log when it does not.
bench_wait_up() {
  local name=$1 url=$2 log=$3
  for _ in $(seq 50); do curl -sk -o /dev/null "$url/" && return 0; sleep 0.1; done
  echo "$name did not answer:" >&2
  cat "$log" >&2
  exit 1
}

# h2o's threads are its workers; TLS 1.3's suites are OpenSSL's defaults, which hold AES-256-GCM
# (h2o has no setting for them), and those of TLS 1.2 are the others' list.
bench_start_h2o() {
  bench_install h2o
  systemctl stop h2o 2>/dev/null || service h2o stop 2>/dev/null || true
  cat > "$work/h2o.conf" <<CONF
user: $(id -un)
num-threads: $(taskset -c "$cores" nproc)
error-log: $work/h2o.err
max-connections: 32768
listen:
  host: 127.0.0.1
  port: $h2o_port
  ssl:
    certificate-file: $work/cert.pem
    key-file: $work/key.pem
    minimum-version: TLSv1.2
    cipher-suite: "$suites12"
    cipher-preference: client
    ocsp-update-interval: 0
hosts:
  default:
    paths:
$1
CONF
  taskset -c "$cores" h2o -c "$work/h2o.conf" >"$work/h2o.out" 2>&1 &
  bench_pids+=($!)
  bench_url[h2o]=https://127.0.0.1:$h2o_port bench_root[h2o]=$!
  bench_wait_up h2o "${bench_url[h2o]}" "$work/h2o.err"
}

bench_lighttpd_tls() {
  cat <<CONF
ssl.engine = "enable"
ssl.pemfile = "$work/cert.pem"
ssl.privkey = "$work/key.pem"
ssl.openssl.ssl-conf-cmd = ( "MinProtocol" => "TLSv1.2", "CipherString" => "$suites12",
                             "Ciphersuites" => "$suites13", "Options" => "-ServerPreference" )
CONF
}

# One lighttpd worker process per core, as nginx has.
bench_start_lighttpd() {
  local scheme=${2:-https}
  bench_install lighttpd
  [ -e /usr/lib/lighttpd/mod_openssl.so ] || apt-get install -y -qq lighttpd-mod-openssl >/dev/null \
    || { echo "cannot install lighttpd-mod-openssl" >&2; exit 1; }
  systemctl stop lighttpd 2>/dev/null || service lighttpd stop 2>/dev/null || true
  cat > "$work/lighttpd.conf" <<CONF
server.modules = ( "mod_openssl", "mod_setenv", "mod_rewrite", "mod_wstunnel" )
server.document-root = "$work/www"
server.bind = "127.0.0.1"
server.port = $lighttpd_port
server.errorlog = "$work/lighttpd.err"
server.max-worker = $(taskset -c "$cores" nproc)
server.max-fds = 16384
server.max-connections = 4096
server.max-keep-alive-requests = 65535
mimetype.assign = ( ".css" => "text/css", ".html" => "text/html", ".js" => "text/javascript",
                    ".json" => "application/json", ".svg" => "image/svg+xml" )
$([ "$scheme" = https ] && bench_lighttpd_tls)
$1
CONF
  # A session of its own: on its way out lighttpd signals its whole process group, which would
  # otherwise be this shell's.
  setsid taskset -c "$cores" lighttpd -D -f "$work/lighttpd.conf" >"$work/lighttpd.out" 2>&1 &
  bench_pids+=(-$!)
  bench_url[lighttpd]=$scheme://127.0.0.1:$lighttpd_port bench_root[lighttpd]=$!
  bench_wait_up lighttpd "${bench_url[lighttpd]}" "$work/lighttpd.out"
}

bench_same_answer() {
  local path=$1 t n server
  shift
  t=$(curl -sk -o /dev/null -w '%{http_code} %{size_download}' "$@" "$tovek_url$path")
  [ "${t%% *}" = 200 ] || { echo "$path: tovek answers '$t' (status, bytes)" >&2; exit 1; }
  for server in "${!bench_url[@]}"; do
    [ "$server" = tovek ] && continue
    n=$(curl -sk -o /dev/null -w '%{http_code} %{size_download}' "$@" "${bench_url[$server]}$path")
    [ "$t" = "$n" ] || { echo "$path: tovek answers '$t', $server '$n' (status, bytes)" >&2; exit 1; }
  done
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

bench_descendants() {
  echo "$1"
  local c
  for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do bench_descendants "$c"; done
}

# User and system time of each process (fields 14 and 15 of /proc/PID/stat, counted after the
# command name, which may hold spaces) and of its children already waited for (16 and 17), so that
# processes forked per connection are counted once they have ended.
bench_tree_ticks() {
  local total=0 p v
  for p in $(bench_descendants "$1"); do
    v=$(sed 's/^.*) //' "/proc/$p/stat" 2>/dev/null | awk '{ print $12 + $13 + $14 + $15 }' || true)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}

bench_server_pids() {
  bench_descendants "${bench_root[$1]}"
}

bench_cpu_ticks() {
  bench_tree_ticks "${bench_root[$1]}"
}

bench_cpu_us_per() {
  awk -v t="$1" -v r="$2" -v d="$duration" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.1f", (r > 0) ? t * 1e6 / hz / (r * d) : 0 }'
}

bench_anon_kib() {
  local pid sum=0 pids
  pids=$(bench_server_pids "$1" | tr '\n' ' ')
  [ "$1" = nginx ] && pids=${pids#* }
  for pid in $pids; do sum=$((sum + $(awk '/^RssAnon:/ { print $2 }' "/proc/$pid/status"))); done
  echo "$sum"
}

bench_median() {
  tr -s ' ' '\n' | sed '/^$/d' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
