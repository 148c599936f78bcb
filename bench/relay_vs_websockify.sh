#!/usr/bin/env bash
# The task's RPC relay ("/jrpc-wss") against websockify and lighttpd's mod_wstunnel (binary
# frames) relaying to the same stand-in RPC port, over TLS and without; against the simple relay
# (build/bench/simple_relay: plain WebSocket only, a thread per direction, one gathered write per
# frame), the limit of this machine for a relay; and the same client talking TCP straight to that
# port as the limit of all. The relays run on the same cores (BENCH_SERVER_CORES, default 0-1),
# the client on others (BENCH_CLIENT_CORES, default 2-3), the RPC ports on one more
# (BENCH_PEER_CORES, default 4).
#
#   bench/relay_vs_websockify.sh              every case, one run, with the ratios
#   bench/relay_vs_websockify.sh soak [MIN]   BENCH_MANY relays with traffic for MIN minutes
#                                             (default 10): errors and the task's memory over time
#
# Each throughput run prints every party's processor time over the run (the relay, the client, the
# RPC port; per cent of one core, from /proc/PID/stat deltas) and the relay's processor seconds per
# MB moved, which does not depend on which party is the bottleneck. BENCH_SESSIONS (default "1 4")
# are the numbers of sessions moving at once in the throughput runs, each with BENCH_FRAMES frames.
#
# Settings: BENCH_FRAMES (64 KiB frames per session of a throughput run, default 20000), BENCH_RTT (round trips,
# default 20000), BENCH_SETUPS (sessions per set-up run, default 500), BENCH_MANY (open relays of
# the large memory run, default 9900: each relay holds two descriptors of the task, and a process
# may have 20000 here), BENCH_WSFY_SESSIONS (the memory runs of websockify, which forks a process
# per connection, and of lighttpd; default 1000). Ports: BENCH_TOVEK_PORT (the task's TLS
# listener, bench/common.sh), BENCH_RELAY_PORT (its plain listener, default 18480), BENCH_RPC_PORT
# and BENCH_WSFY_PORT (the first of four RPC ports and of four websockify ports, defaults 18510 and
# 18530), BENCH_WSTUNNEL_PORT (the first of lighttpd's four plain and four TLS ports, default
# 18540; its own listener is BENCH_LIGHTTPD_PORT), BENCH_SIMPLE_PORT (the simple relay, default
# 18560). Needs a built tree (scripts/build.sh normal); installs websockify and lighttpd when
# missing (root).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
peer_cores=${BENCH_PEER_CORES:-4}
frames=${BENCH_FRAMES:-20000}
rtts=${BENCH_RTT:-20000}
setups=${BENCH_SETUPS:-500}
many=${BENCH_MANY:-9900}
wsfy_sessions=${BENCH_WSFY_SESSIONS:-1000}
read -r -a session_counts <<<"${BENCH_SESSIONS:-1 4}"
client="$build_dir/bench/relay_client"
rpcport="$build_dir/platform/rpcport"
simple="$build_dir/bench/simple_relay"
tovek_ws=${BENCH_RELAY_PORT:-18480}
tovek_wss=$tovek_port

[ -x "$client" ] && [ -x "$rpcport" ] && [ -x "$simple" ] || { echo "no $client, $rpcport or $simple: build first" >&2; exit 1; }
bench_work_dir
bench_install websockify

# ---- the far end: one RPC port per kind of traffic, each also a server of the directory --------
declare -A port rpc_pid
next_port=${BENCH_RPC_PORT:-18510}
start_rpcport() {  # NAME ARGS...
  local name=$1
  shift
  port[$name]=$next_port
  next_port=$((next_port + 1))
  taskset -c "$peer_cores" "$rpcport" --port "${port[$name]}" "$@" >"$work/rpcport-$name.log" 2>&1 &
  rpc_pid[$name]=$!
  bench_pids+=($!)
}
# Threads enough for the largest throughput run, so that the far end is no one-core limit.
max_sessions=$(printf '%s\n' "${session_counts[@]}" | sort -n | tail -1)
start_rpcport down --mode send --frames "$frames" --size 65535 --threads "$max_sessions"
start_rpcport up --mode sink --ack-bytes $((frames * 65537)) --threads "$max_sessions"
start_rpcport echo --mode echo-frames
start_rpcport first --mode send --frames 1 --size 100

# ---- the task (both listeners; a lookup cache of one entry, so that alternating names miss) -----
start_tovek() {
  BENCH_HTTP_PORT=$tovek_ws bench_start_tovek "cache:
  server_lookup:
    size: 1"
}
# A fresh task, so that memory freed by an earlier run (kept by the allocator) hides no growth.
restart_tovek() {
  kill "$tovek_pid"
  wait "$tovek_pid" 2>/dev/null || true
  start_tovek
}
start_tovek
tovek_url_plain=http://127.0.0.1:$tovek_ws
for name in down up echo first; do
  "$build_dir/platform/jurixadm" server add "CN=$name/O=Bench" --address "127.0.0.1:${port[$name]}" >/dev/null
done
"$build_dir/platform/jurixadm" server add "CN=first2/O=Bench" --address "127.0.0.1:${port[first]}" >/dev/null

# ---- websockify: one instance per RPC port, plain and TLS on the same port ---------------------
declare -A wsfy wsfy_pid
wsfy_port=${BENCH_WSFY_PORT:-18530}
for name in down up echo first; do
  wsfy[$name]=$wsfy_port
  setsid taskset -c "$cores" websockify --cert "$work/cert.pem" --key "$work/key.pem" \
    "127.0.0.1:$wsfy_port" "127.0.0.1:${port[$name]}" >"$work/websockify-$name.log" 2>&1 &
  wsfy_pid[$name]=$!
  bench_pids+=(-$!)  # its process group: the parent and the children it forks
  wsfy_port=$((wsfy_port + 1))
done

# ---- lighttpd: one instance, a plain and a TLS port per RPC port ---------------------------------
declare -A wstunnel
wstunnel_port=${BENCH_WSTUNNEL_PORT:-18540}
wstunnel_conf='wstunnel.frame-type = "binary"'
for name in down up echo first; do
  wstunnel[$name]=$wstunnel_port wstunnel[$name,tls]=$((wstunnel_port + 4))
  for tls in "" 1; do
    wstunnel_conf+="
\$SERVER[\"socket\"] == \"127.0.0.1:${wstunnel[$name${tls:+,tls}]}\" {
$([ -n "$tls" ] && bench_lighttpd_tls || true)
  wstunnel.server = ( \"/jrpc-wss\" => ( ( \"host\" => \"127.0.0.1\", \"port\" => ${port[$name]} ) ) )
}"
  done
  wstunnel_port=$((wstunnel_port + 1))
done
mkdir -p "$work/www"
bench_start_lighttpd "$wstunnel_conf" http
lighttpd_pid=${bench_root[lighttpd]}

# ---- the simple relay: the names the client sends, each to its RPC port -------------------------
simple_port=${BENCH_SIMPLE_PORT:-18560}
taskset -c "$cores" "$simple" "$simple_port" "down/Bench=127.0.0.1:${port[down]}" "up/Bench=127.0.0.1:${port[up]}" \
  "echo/Bench=127.0.0.1:${port[echo]}" "first/Bench=127.0.0.1:${port[first]}" >"$work/simple.log" 2>&1 &
simple_pid=$!
bench_pids+=($!)
sleep 1

# ---- running the client -------------------------------------------------------------------------
# run TARGET PORT NAME CASE ARGS...: the client's figures line
run() { taskset -c "$client_cores" "$client" "$@"; }
# field LINE KEY
field() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<"$1"; }
# where KIND NAME: "TARGET PORT" of a relay kind for the RPC port NAME
where() {
  case $1 in
    direct) echo "direct ${port[$2]}" ;;
    tovek) echo "ws $tovek_ws" ;;
    tovek-tls) echo "wss $tovek_wss" ;;
    websockify) echo "ws ${wsfy[$2]}" ;;
    websockify-tls) echo "wss ${wsfy[$2]}" ;;
    lighttpd) echo "ws ${wstunnel[$2]}" ;;
    lighttpd-tls) echo "wss ${wstunnel[$2,tls]}" ;;
    simple) echo "ws $simple_port" ;;
  esac
}
kinds=(direct tovek tovek-tls websockify websockify-tls lighttpd lighttpd-tls simple)

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# Proportional set size of a process and all it forked: shared pages counted once.
tree_pss_kb() {
  local total=0 p v
  for p in $(bench_descendants "$1"); do
    v=$(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || true)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}
# hold KIND SESSIONS PIDOF: memory per session in KiB (the delta over the open sessions)
hold() {
  local kind=$1 n=$2 of=$3 before after line out=$work/hold.out
  # shellcheck disable=SC2046
  set -- $(where "$kind" echo)
  before=$($of)
  taskset -c "$client_cores" "$client" "$1" "$2" echo/Bench hold "$n" >"$out" 2>&1 &
  local holder=$!
  for _ in $(seq 600); do grep -q '^hold ' "$out" && break; sleep 0.2; done
  sleep 1
  after=$($of)
  line=$(grep '^hold ' "$out" || echo "hold sessions=0 errors=$n")
  kill "$holder" 2>/dev/null
  wait "$holder" 2>/dev/null || true
  sleep 2
  awk -v b="$before" -v a="$after" -v s="$(field "$line" sessions)" -v e="$(field "$line" errors)" \
    'BEGIN { printf "%.1f %d %d\n", (s > 0 ? (a - b) / s : 0), s, e }'
}
tovek_mem() { rss_kb "$tovek_pid"; }
wsfy_mem() { tree_pss_kb "${wsfy_pid[echo]}"; }
lighttpd_mem() { tree_pss_kb "$lighttpd_pid"; }

if [ "${1:-}" = soak ]; then
  minutes=${2:-10}
  out=$work/soak.out
  echo "soak: $many relays, one 100-byte round trip per second each, for $minutes minutes"
  taskset -c "$client_cores" "$client" ws "$tovek_ws" echo/Bench soak "$many" $((minutes * 60)) 1000 >"$out" 2>&1 &
  soaker=$!
  until grep -q '^soak open=' "$out" 2>/dev/null; do sleep 1; done
  grep '^soak open=' "$out"
  while kill -0 "$soaker" 2>/dev/null; do
    printf 'rss_kb=%s %s\n' "$(tovek_mem)" "$(grep '^soak trips=' "$out" | tail -1)"
    sleep 30
  done
  grep '^soak done' "$out"
  exit 0
fi

echo "relays on cores $cores, client on $client_cores, RPC ports on $peer_cores; $(nproc) processors"
declare -A r

# ---- processor time from /proc/PID/stat ------------------------------------------------------
clk_tck=$(getconf CLK_TCK)
# bench_tree_ticks counts the processes websockify forks per connection once they have ended.
# The processes a relay forked for its sessions end a little after the client: wait (3 s at most)
# until the tree is back to `count` processes, so that their time is in their parent's.
settle_tree() {
  local _
  for _ in $(seq 30); do [ "$(bench_descendants "$1" | wc -l)" -le "$2" ] && return; sleep 0.1; done
}
now_ns() { date +%s%N; }
# relay_pid KIND NAME: the process that relays for KIND to the RPC port NAME (none for direct)
relay_pid() {
  case $1 in
    direct) echo "" ;;
    tovek*) echo "$tovek_pid" ;;
    websockify*) echo "${wsfy_pid[$2]}" ;;
    lighttpd*) echo "$lighttpd_pid" ;;
    simple) echo "$simple_pid" ;;
  esac
}

# Throughput, 64 KiB frames each way, with every party's processor time over the run.
for sessions in "${session_counts[@]}"; do
  for kind in "${kinds[@]}"; do
    for dir in down up; do
      relay=$(relay_pid "$kind" $dir)
      peer=${rpc_pid[$dir]}
      relay_count=0 relay_before=0
      [ -n "$relay" ] && { relay_count=$(bench_descendants "$relay" | wc -l); relay_before=$(bench_tree_ticks "$relay"); }
      peer_before=$(bench_tree_ticks "$peer")
      begin=$(now_ns)
      line=$(run $(where "$kind" $dir) $dir/Bench $dir "$frames" "$sessions")
      wall_ns=$(($(now_ns) - begin))
      relay_ticks=0
      [ -n "$relay" ] && { settle_tree "$relay" "$relay_count"; relay_ticks=$(($(bench_tree_ticks "$relay") - relay_before)); }
      peer_ticks=$(($(bench_tree_ticks "$peer") - peer_before))
      key=$kind,$dir,$sessions
      r[$key,mbps]=$(field "$line" mbps)
      r[$key,fps]=$(field "$line" fps)
      # Per cent of one core over the run's wall time; the relay's processor seconds per MB moved.
      read -r "r[$key,relay_cpu]" "r[$key,client_cpu]" "r[$key,peer_cpu]" "r[$key,relay_ms_mb]" < <(
        awk -v rt="$relay_ticks" -v pt="$peer_ticks" -v cs="$(field "$line" cpu_s)" -v w="$wall_ns" \
            -v hz="$clk_tck" -v b="$(field "$line" bytes)" -v has="${relay:+1}" 'BEGIN {
          s = w / 1e9
          if (has) printf "%.0f ", 100 * rt / hz / s; else printf "- "
          printf "%.0f %.0f ", 100 * cs / s, 100 * pt / hz / s
          if (has) printf "%.4f\n", 1000 * (rt / hz) / (b / 1e6); else printf "-\n"
        }')
    done
  done
done
printf '\n%-15s %-4s %8s %10s %10s %10s %11s %12s %16s\n' "64 KiB frames" dir sessions MB/s frames/s \
  relay_cpu% client_cpu% rpcport_cpu% relay_cpu_ms/MB
for sessions in "${session_counts[@]}"; do
  for dir in down up; do
    for kind in "${kinds[@]}"; do
      key=$kind,$dir,$sessions
      printf '%-15s %-4s %8s %10s %10s %10s %11s %12s %16s\n' "$kind" "$dir" "$sessions" "${r[$key,mbps]}" \
        "${r[$key,fps]}" "${r[$key,relay_cpu]}" "${r[$key,client_cpu]}" "${r[$key,peer_cpu]}" "${r[$key,relay_ms_mb]}"
    done
  done
done

# Round trip of 100-byte frames.
for kind in "${kinds[@]}"; do
  line=$(run $(where "$kind" echo) echo/Bench rtt "$rtts")
  r[$kind,p50]=$(field "$line" p50_us)
  r[$kind,p99]=$(field "$line" p99_us)
done
printf '\n%-15s %10s %10s\n' "100-byte rtt" p50_us p99_us
for kind in "${kinds[@]}"; do printf '%-15s %10s %10s\n' "$kind" "${r[$kind,p50]}" "${r[$kind,p99]}"; done

# Set-up: connect (and upgrade), then first packet to first frame. The task's lookup cache holds
# one entry: one name is always a hit (warm), two names in turn always miss (cold).
printf '\n%-22s %12s %16s %16s\n' "set-up" connect_p50_us first_frame_p50 first_frame_p99
for kind in "${kinds[@]}"; do
  names=("first/Bench")
  [ "${kind#tovek}" != "$kind" ] && names=("first/Bench" "first/Bench,first2/Bench")
  for n in "${names[@]}"; do
    label=$kind
    [ "${kind#tovek}" != "$kind" ] && { [ "$n" = first/Bench ] && label="$kind warm" || label="$kind cold"; }
    line=$(run $(where "$kind" first) "$n" setup "$setups")
    r[$label,setup]=$(field "$line" first_frame_p50_us)
    r[$label,connect]=$(field "$line" connect_p50_us)
    printf '%-22s %12s %16s %16s\n' "$label" "$(field "$line" connect_p50_us)" "${r[$label,setup]}" "$(field "$line" first_frame_p99_us)"
  done
done

# Memory per open relay (each with one round trip done): the task fresh for each run, after a
# warm-up of a few relays.
printf '\n%-26s %14s %10s %8s\n' "memory per session" KiB sessions errors
for spec in "tovek 1000" "tovek $many" "tovek-tls 1000" "tovek-tls $many" "websockify $wsfy_sessions" \
            "websockify-tls $wsfy_sessions" "lighttpd $wsfy_sessions" "lighttpd-tls $wsfy_sessions"; do
  set -- $spec
  case $1 in
    websockify*) of=wsfy_mem ;;
    lighttpd*) of=lighttpd_mem ;;
    *) of=tovek_mem; restart_tovek ;;
  esac
  hold "$1" 20 "$of" >/dev/null
  read -r kib s e < <(hold "$1" "$2" "$of")
  r[$1,$2,mem]=$kib
  printf '%-26s %14s %10s %8s\n' "$1 ($of)" "$kib" "$s" "$e"
done

tls_label() { [ -n "$1" ] && echo tls || echo plain; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }
# The goals of a throughput row's figures, as " [goal]" or nothing: goal DIR TLS WHAT, WHAT being
# mbps or cpu (against websockify), lighttpd (MB/s against it), ms (the task's own time per MB) or
# simple (MB/s against the simple relay). Plain downstream ahead of websockify at little processor
# time per MB; upstream and TLS keeping their lead over both peers; TLS downstream near the simple
# relay's plain figure.
goal() {
  case "$1,$2,$3" in
    down,,mbps) echo " [>= 1.2]" ;;
    down,,ms) echo " [<= 0.6 ms]" ;;
    down,-tls,simple) echo " [>= 0.9]" ;;
    down,,* | *,ms | *,simple) ;;
    *,mbps | *,lighttpd) echo " [>= 1]" ;;
    *,cpu) echo " [<= 1]" ;;
  esac
}
echo
echo "ratios (goals in brackets):"
for tls in "" -tls; do
  for sessions in "${session_counts[@]}"; do
    for dir in down up; do
      t=tovek$tls,$dir,$sessions w=websockify$tls,$dir,$sessions
      mbps_goal=$(goal "$dir" "$tls" mbps) cpu_goal=$(goal "$dir" "$tls" cpu)
      printf '  throughput %-4s %-5s %s sessions: tovek/websockify %s MB/s%s %s frames/s; tovek/direct %s\n' \
        "$dir" "$(tls_label "$tls")" "$sessions" "$(ratio "${r[$t,mbps]}" "${r[$w,mbps]}")" "$mbps_goal" \
        "$(ratio "${r[$t,fps]}" "${r[$w,fps]}")" "$(ratio "${r[$t,mbps]}" "${r[direct,$dir,$sessions,mbps]}")"
      printf '  relay cpu per MB %-4s %-5s %s sessions: tovek %s ms%s; tovek/websockify %s%s\n' "$dir" "$(tls_label "$tls")" \
        "$sessions" "${r[$t,relay_ms_mb]}" "$(goal "$dir" "$tls" ms)" "$(ratio "${r[$t,relay_ms_mb]}" "${r[$w,relay_ms_mb]}")" \
        "$cpu_goal"
      # The simple relay has no TLS: the task's TLS relay is held against its plain one.
      l=lighttpd$tls,$dir,$sessions sr=simple,$dir,$sessions
      printf '  %-4s %-5s %s sessions: tovek/lighttpd %s MB/s%s, %s cpu per MB%s; tovek/simple relay%s %s MB/s%s, %s cpu per MB\n' \
        "$dir" "$(tls_label "$tls")" "$sessions" "$(ratio "${r[$t,mbps]}" "${r[$l,mbps]}")" "$(goal "$dir" "$tls" lighttpd)" \
        "$(ratio "${r[$t,relay_ms_mb]}" "${r[$l,relay_ms_mb]}")" "$cpu_goal" "${tls:+ (plain)}" \
        "$(ratio "${r[$t,mbps]}" "${r[$sr,mbps]}")" "$(goal "$dir" "$tls" simple)" "$(ratio "${r[$t,relay_ms_mb]}" "${r[$sr,relay_ms_mb]}")"
    done
  done
  printf '  rtt p50 %-5s tovek/direct %s; tovek/websockify %s; tovek/lighttpd %s; tovek/simple relay %s\n' \
    "$(tls_label "$tls")" "$(ratio "${r[tovek$tls,p50]}" "${r[direct,p50]}")" \
    "$(ratio "${r[tovek$tls,p50]}" "${r[websockify$tls,p50]}")" "$(ratio "${r[tovek$tls,p50]}" "${r[lighttpd$tls,p50]}")" \
    "$(ratio "${r[tovek$tls,p50]}" "${r[simple,p50]}")"
  for cache in warm cold; do
    printf '  set-up %-5s %s: first packet to first frame tovek/websockify %s, tovek/direct %s; connect and upgrade tovek/websockify %s\n' \
      "$(tls_label "$tls")" "$cache" "$(ratio "${r[tovek$tls $cache,setup]}" "${r[websockify$tls,setup]}")" \
      "$(ratio "${r[tovek$tls $cache,setup]}" "${r[direct,setup]}")" \
      "$(ratio "${r[tovek$tls $cache,connect]}" "${r[websockify$tls,connect]}")"
  done
  printf '  memory %-5s tovek (1000)/websockify (%s) %s; tovek (1000)/lighttpd (%s) %s\n' "$(tls_label "$tls")" \
    "$wsfy_sessions" "$(ratio "${r[tovek$tls,1000,mem]}" "${r[websockify$tls,$wsfy_sessions,mem]}")" \
    "$wsfy_sessions" "$(ratio "${r[tovek$tls,1000,mem]}" "${r[lighttpd$tls,$wsfy_sessions,mem]}")"
done
