#!/usr/bin/env bash
# HTTPS keep-alive throughput and latency of the task against nginx, both serving the same small
# fixed-path answer with the same certificate and cipher suites, pinned to the same cores.
#
#   bench/https_vs_nginx.sh [seconds] [connections]
#
# Needs a built tree (scripts/build.sh normal; BUILD_DIR names another). Installs wrk and nginx when missing (root).
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-10}
connections=${2:-64}
cores=${BENCH_SERVER_CORES:-0-1}   # the servers' cores
client_cores=${BENCH_CLIENT_CORES:-2-3}
path=/static/style.css

for p in wrk nginx; do
  command -v "$p" >/dev/null || { apt-get install -y -qq "$p" >/dev/null || { echo "cannot install $p" >&2; exit 1; }; }
done
# Debian starts nginx as a service on install; this benchmark runs its own instance only.
systemctl stop nginx 2>/dev/null || service nginx stop 2>/dev/null || true

work=$(mktemp -d)
cleanup() { [ -n "${tovek_pid:-}" ] && kill "$tovek_pid" 2>/dev/null; [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

suites13="TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256"
suites12="ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256"

# The task, on its own data directory, with only the HTTPS listener.
export JURIX_DATA="$work/data"
${BUILD_DIR:-build}/platform/jurixadm init >/dev/null
cat > "$JURIX_DATA/tovek-config.yml" <<YML
host: "127.0.0.1"
port: 18443
httpPort: 0
cert: "$work/cert.pem"
key: "$work/key.pem"
YML
taskset -c "$cores" ${BUILD_DIR:-build}/src/tovek 2>"$work/tovek.err" &
tovek_pid=$!

# nginx with the same answer: the bytes the task serves at $path.
mkdir -p "$work/www/static"
for _ in $(seq 50); do curl -sk "https://127.0.0.1:18443$path" -o "$work/www$path" && break; sleep 0.1; done
[ -s "$work/www$path" ] || { echo "the task did not answer:" >&2; cat "$work/tovek.err" >&2; exit 1; }
workers=$(taskset -c "$cores" nproc)
cat > "$work/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 4096; }
http {
  access_log off;
  types { text/css css; }
  server {
    listen 127.0.0.1:18444 ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers $suites12;
    ssl_conf_command Ciphersuites $suites13;
    ssl_prefer_server_ciphers on;
    keepalive_requests 1000000;
    root $work/www;
  }
}
CONF
taskset -c "$cores" nginx -c "$work/nginx.conf"
sleep 0.5

run() {  # url -> "rps p50 p90 p99" (latencies in microseconds)
  taskset -c "$client_cores" wrk -t2 -c"$connections" -d"${duration}s" --latency "$1" | awk '
    function us(v) { if (v ~ /us$/) return v+0; if (v ~ /ms$/) return (v+0)*1000; if (v ~ /s$/) return (v+0)*1000000; return v }
    /Requests\/sec/ { rps=$2 }
    /^ +50%/ { p50=us($2) } /^ +90%/ { p90=us($2) } /^ +99%/ { p99=us($2) }
    END { printf "%s %s %s %s\n", rps, p50, p90, p99 }'
}
read -r t_rps t_50 t_90 t_99 < <(run "https://127.0.0.1:18443$path")
read -r n_rps n_50 n_90 n_99 < <(run "https://127.0.0.1:18444$path")
printf 'GET %s over HTTPS keep-alive, %s connections, %ss, servers on cores %s\n' "$path" "$connections" "$duration" "$cores"
printf '%-8s %12s %10s %10s %10s\n' server req/s p50_us p90_us p99_us
printf '%-8s %12s %10s %10s %10s\n' tovek "$t_rps" "$t_50" "$t_90" "$t_99" nginx "$n_rps" "$n_50" "$n_90" "$n_99"
awk -v a="$t_rps" -v b="$n_rps" -v c="$t_50" -v d="$n_50" -v e="$t_99" -v f="$n_99" \
  'BEGIN { printf "ratio tovek/nginx: req/s %.2f, p50 latency %.2f, p99 latency %.2f\n", a/b, c/d, e/f }'
