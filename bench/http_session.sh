#!/usr/bin/env bash
# Requests per second and p99 latency of GET /api/session with keep-alive,
# with 1 and 64 connections, idle and while 16 handlers are blocked in
# 1-second waits; the reference is nginx (one worker) serving a static file
# with the same bytes, measured in the same run with the same load generator
# (wrk). Ours and nginx take turns, several rounds per case (the machine's
# load changes from one moment to the next); medians are printed.
set -euo pipefail
BUILD=${BUILD:-build}
bin=$PWD/$BUILD/varnok
dur=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-3}
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
# shellcheck source=bench/lib/server.sh
source "$(dirname "$0")/lib/server.sh"

np=$(freeport); sp=$(freeport)
start_server "$bin" "$work"
pids+=("$vpid")
body=$(curl -s -H "Cookie: $cookie" "http://127.0.0.1:$vp/api/session")

mkdir -p "$work/www"
printf '%s\n' "$body" >"$work/www/session"
cat >"$work/nginx.conf" <<NGX
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  server { listen 127.0.0.1:$np; root $work/www; location / { default_type application/json; } }
}
NGX
nginx -c "$work/nginx.conf" -g 'daemon off;' & pids+=($!)
sleep 0.5

# A server record pointing at a listener that accepts and never speaks: its
# connection test blocks the handler until the client gives up after 1 s.
python3 -c "
import socket,time
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('127.0.0.1',$sp)); s.listen(256)
conns=[]
while True: c,_=s.accept(); conns.append(c)
" & pids+=($!)
curl -s -H "Cookie: $cookie" -X POST -d "{\"name\":\"stall\",\"host\":\"127.0.0.1\",\"port\":$sp,\"username\":\"u\",\"auth_type\":\"password\",\"password\":\"x\"}" "http://127.0.0.1:$vp/api/servers" >/dev/null

run() {  # label url connections -> "rps p99ms"
  local out
  local t=2; (( $3 < 2 )) && t=1
  out=$(wrk -t$t -c"$3" -d"${dur}s" --latency -H "Cookie: $cookie" "$2")
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  echo "$rps $p99"
}
ms() { awk -v v="$1" 'BEGIN{ if (v ~ /us$/) {sub(/us$/,"",v); print v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v); print v} else {sub(/s$/,"",v); print v*1000} }'; }

blockers() {
  for i in $(seq 16); do
    ( while true; do curl -s -m 1 -H "Cookie: $cookie" "http://127.0.0.1:$vp/api/servers/1/test" >/dev/null || true; done ) &
    pids+=($!)
  done
}

measure() {  # label connections
  local vr=() vl=() nr=() nl=() a b
  for _ in $(seq "$rounds"); do
    read -r a b <<<"$(run varnok "http://127.0.0.1:$vp/api/session" "$2")"
    vr+=("$a") vl+=("$(ms "$b")")
    read -r a b <<<"$(run nginx "http://127.0.0.1:$np/session" "$2")"
    nr+=("$a") nl+=("$(ms "$b")")
  done
  local mvr mvl mnr mnl
  mvr=$(printf '%s\n' "${vr[@]}" | median 2) mvl=$(printf '%s\n' "${vl[@]}" | median 2)
  mnr=$(printf '%s\n' "${nr[@]}" | median 2) mnl=$(printf '%s\n' "${nl[@]}" | median 2)
  printf '%-34s %12s %10s %12s %10s %8.2f %8.2f\n' "$1" "$mvr" "$mvl" "$mnr" "$mnl" \
    "$(awk -v a="$mvr" -v b="$mnr" 'BEGIN{print a/b}')" "$(awk -v a="$mvl" -v b="$mnl" 'BEGIN{print a/b}')"
}

echo "median of $rounds rounds of ${dur} s each"
printf '%-34s %12s %10s %12s %10s %8s %8s\n' case varnok_rps p99_ms nginx_rps p99_ms rps_x p99_x
for c in 1 64; do measure "idle, $c conn" "$c"; done
blockers
sleep 1
for c in 1 64; do measure "16 handlers blocked, $c conn" "$c"; done
