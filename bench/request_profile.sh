#!/usr/bin/env bash
# The instructions one HTTPS keep-alive request costs the task, counted by callgrind, by shared
# object and by function: a count, not a time, so it is the same on a busy machine as on a quiet
# one, and two builds compare exactly.
#
#   bench/request_profile.sh [path] [requests] [top]
#
# The task serves a copy of the sample web client (as bench/files_vs_servers.sh does: `main.js`
# is the 2 KB script on the file server's ordinary path, the default) under callgrind, its
# instrumentation off until it is up. Two runs of curl on one keep-alive connection each then ask
# for `path` `requests` times (default 2000) and twice as many; what the second costs beyond the
# first, divided by the requests it adds, is one request, with the start-up, the connection and
# its handshake cancelled out. Prints the total, each shared object's part and the `top` (default
# 30) costliest functions, their own cost without their callees'; the two dumps stay in
# PROFILE_OUT (default /tmp/tovek-request-profile) for callgrind_annotate.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
path=${1:-/tovek/main.js}
requests=${2:-2000}
top=${3:-30}
out=${PROFILE_OUT:-/tmp/tovek-request-profile}
command -v valgrind >/dev/null || bench_install valgrind
bench_work_dir
root="$work/www/tovek"
mkdir -p "$work/www"
cp -r "$build_dir/src/tovek-files" "$root"
cp demo/client/main.js "$root/main.js"

export JURIX_DATA="$work/data"
"$build_dir/platform/jurixadm" init >/dev/null
cat > "$JURIX_DATA/tovek-config.yml" <<YML
host: "127.0.0.1"
port: $tovek_port
httpPort: 0
cert: "$work/cert.pem"
key: "$work/key.pem"
tovekFiles: "$root"
YML
rm -rf "$out" && mkdir -p "$out"
taskset -c "$cores" valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$out/callgrind.out" \
  "$build_dir/src/tovek" 2>"$work/tovek.err" &
tovek_pid=$!
up=""
for _ in $(seq 600); do curl -sk -o /dev/null "$tovek_url/" && { up=1; break; }; sleep 0.2; done
[ -n "$up" ] || { echo "the task did not answer under callgrind:" >&2; cat "$work/tovek.err" >&2; exit 1; }
status=$(curl -sk -o /dev/null -w '%{http_code}' "$tovek_url$path")
[ "$status" = 200 ] || { echo "the task answers $path with $status" >&2; exit 1; }

# `n` requests for `path` on one keep-alive connection, counted in a dump of their own.
counted() {
  local n=$1 conf="$work/curl.conf"
  for _ in $(seq "$n"); do printf 'url = "%s"\noutput = "/dev/null"\n' "$tovek_url$path"; done >"$conf"
  callgrind_control -z "$tovek_pid" >/dev/null 2>&1
  taskset -c "$client_cores" curl -sk --fail -K "$conf"
  callgrind_control --dump="$n requests" "$tovek_pid" >/dev/null 2>&1
}
callgrind_control -i on "$tovek_pid" >/dev/null 2>&1
counted "$requests"
counted $((requests * 2))
dumps=($(ls -tr "$out"/callgrind.out.* 2>/dev/null))
[ ${#dumps[@]} -ge 2 ] || { echo "callgrind made no dumps in $out" >&2; exit 1; }
echo "GET $path over HTTPS keep-alive, the task of $build_dir"
python3 bench/callgrind_self.py "${dumps[-2]}" "${dumps[-1]}" "$requests" "$top"
