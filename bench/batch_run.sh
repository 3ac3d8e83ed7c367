#!/usr/bin/env bash
# needs: peers
# A batch run of one command on 100 servers (records pointing at the loopback
# sshd whose MaxSessions is raised), ten at a time: `sleep 0.2; hostname`.
# Wall time against the ideal (10 waves of 0.2 s) and against the OpenSSH
# client doing the same ten at a time from a shell loop (xargs -P 10), once
# with a new connection per command and once over one multiplexed master
# connection (ControlMaster), which is the fair match for the pooled
# connection. Cold: the first batch, which also dials; warm: the median of
# the batches after it.
set -euo pipefail
BUILD=${BUILD:-build}
bin=$PWD/$BUILD/varnok
rounds=${BENCH_ROUNDS:-5}
servers=100
cmd='sleep 0.2; hostname'
: "${VARNOK_TEST_SSH_HOST:?run through bench/run (needs the test peers)}"
host=$VARNOK_TEST_SSH_HOST port=$VARNOK_TEST_SSH_PORT user=$VARNOK_TEST_SSH_USER key=$VARNOK_TEST_KEY_DIR/id_ed25519

work=$(mktemp -d)
pids=()
cleanup() {
  ssh -F /dev/null -o ControlPath="$work/mux" -O exit -p "$port" "$user@$host" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=bench/lib/server.sh
source "$(dirname "$0")/lib/server.sh"
now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.3f\n", b-a}'; }

start_server "$bin" "$work"
pids+=("$vpid")
api() { curl -s -H "Cookie: $cookie" -H 'Content-Type: application/json' "$@"; }

ids=()
for i in $(seq "$servers"); do ids+=("$(add_server "bench-$i" key)"); done
body=$(jq -nc --arg cmd "$cmd" --argjson ids "$(printf '%s\n' "${ids[@]}" | jq -sc .)" '{server_ids: $ids, command: $cmd}')

batch() {  # -> seconds; fails unless every entry succeeded in the order asked
  local t0 t1 out
  t0=$(now)
  out=$(api -X POST -d "$body" "http://127.0.0.1:$vp/api/servers/batch-run-command")
  t1=$(now)
  jq -e --argjson ids "$(printf '%s\n' "${ids[@]}" | jq -sc .)" \
    '[.results[].server_id] == $ids and all(.results[]; .error == "" and (.output | length) > 0)' \
    <<<"$out" >/dev/null || { echo "batch failed: $(head -c 400 <<<"$out")" >&2; exit 1; }
  elapsed "$t0" "$t1"
}

sshopts=(-F /dev/null -o UserKnownHostsFile="$work/known_hosts" -o GlobalKnownHostsFile=/dev/null
  -o StrictHostKeyChecking=accept-new -o BatchMode=yes -o IdentitiesOnly=yes -i "$key" -p "$port")
loop() {  # extra ssh options... -> seconds
  local t0 t1
  t0=$(now)
  seq "$servers" | xargs -P 10 -I{} ssh "${sshopts[@]}" "$@" "$user@$host" "$cmd" >"$work/loop.out"
  t1=$(now)
  [[ $(wc -l <"$work/loop.out") -eq $servers ]] || { echo "ssh loop lost output" >&2; exit 1; }
  elapsed "$t0" "$t1"
}

ideal=$(awk -v n="$servers" 'BEGIN{printf "%.3f", (n/10)*0.2}')
cold=$(batch)
warm=$(for _ in $(seq "$rounds"); do batch; done | median)
ssh "${sshopts[@]}" "$user@$host" true  # records the host key once, outside the timings
plain=$(for _ in $(seq "$rounds"); do loop; done | median)
ssh "${sshopts[@]}" -o ControlMaster=yes -o ControlPath="$work/mux" -o ControlPersist=60 -fN "$user@$host"
muxed=$(for _ in $(seq "$rounds"); do loop -o ControlPath="$work/mux"; done | median)

printf '%-44s %9s %9s\n' case seconds x_ideal
printf '%-44s %9s %9s\n' "ideal: 10 waves of 0.2 s" "$ideal" 1.00
printf '%-44s %9s %9s\n' "varnok batch, cold (dials)" "$cold" "$(ratio "$cold" "$ideal")"
printf '%-44s %9s %9s\n' "varnok batch, warm (median of $rounds)" "$warm" "$(ratio "$warm" "$ideal")"
printf '%-44s %9s %9s\n' "ssh loop, new connection per command" "$plain" "$(ratio "$plain" "$ideal")"
printf '%-44s %9s %9s\n' "ssh loop, one ControlMaster connection" "$muxed" "$(ratio "$muxed" "$ideal")"
echo "varnok warm / ssh loop: $(ratio "$warm" "$plain")   varnok warm / ssh ControlMaster loop: $(ratio "$warm" "$muxed")"
