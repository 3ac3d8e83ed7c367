#!/usr/bin/env bash
# needs: peers
# The SSH layer against the OpenSSH client, on the loopback sshd of
# scripts/test-peers, in one run:
#   1. latency of a trivial command (`true`), side by side: our pooled service
#      called in-process, the built server's run-command route through HTTP
#      (what a browser waits for), and `ssh` with a fresh connection per
#      command and over a ControlMaster connection; the four take turns,
#      several rounds, and the medians are printed;
#   2. terminal output throughput of `head -c 200M /dev/zero | base64` in the
#      shell: our terminal against `ssh -tt` feeding the same to the shell.
# Ratios are reference time / our time (above 1: we are faster).
set -euo pipefail
BUILD=${BUILD:-build}
bin=$PWD/$BUILD/bench/ssh_bench
server_bin=$PWD/$BUILD/varnok
[[ -x $bin && -x $server_bin ]] || { echo "ssh_bench: build $bin and $server_bin first (cmake --build $BUILD --target ssh_bench varnok)" >&2; exit 1; }
: "${VARNOK_TEST_SSH_PORT:?load \$FIX/env (scripts/test-peers start)}"
N=${BENCH_SSH_RUNS:-300}
NFRESH=${BENCH_SSH_FRESH_RUNS:-50}
ROUNDS=${BENCH_SSH_ROUNDS:-3}
BYTES=${BENCH_SSH_BYTES:-200M}
work=$(mktemp -d)
pid=
cleanup() {
  ssh -O exit -S "$work/cm" x >/dev/null 2>&1 || true
  [[ -n $pid ]] && kill "$pid" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

sshopts=(-F /dev/null -o UserKnownHostsFile="$work/known_hosts" -o GlobalKnownHostsFile=/dev/null
  -o StrictHostKeyChecking=no -o BatchMode=yes -o LogLevel=ERROR
  -i "$VARNOK_TEST_KEY_DIR/id_ed25519" -p "$VARNOK_TEST_SSH_PORT" "$VARNOK_TEST_SSH_USER@$VARNOK_TEST_SSH_HOST")
# shellcheck source=bench/lib/server.sh
source "$(dirname "$0")/lib/server.sh"
now() { date +%s.%N; }
ms_per() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN { printf "%.3f", (b - a) * 1000 / n }'; }

# The built server with one stored server (key login) on the same sshd.
start_server "$server_bin" "$work"
port=$vp pid=$vpid
server=$(add_server bench key)

ssh "${sshopts[@]}" true  # host key
ssh -o ControlMaster=yes -o ControlPath="$work/cm" -o ControlPersist=600 -N -f "${sshopts[@]}"

inproc=() http=() fresh=() master=()
for _ in $(seq "$ROUNDS"); do
  inproc+=("$("$bin" latency "$N")")
  http+=("$("$bin" http "$port" "$cookie" "$server" "$N")")
  t0=$(now)
  for _ in $(seq "$N"); do ssh -o ControlPath="$work/cm" "${sshopts[@]}" true; done
  master+=("$(ms_per "$t0" "$(now)" "$N")")
  t0=$(now)
  for _ in $(seq "$NFRESH"); do ssh "${sshopts[@]}" true; done
  fresh+=("$(ms_per "$t0" "$(now)" "$NFRESH")")
done
med() { printf '%s\n' "$@" | median; }
ip=$(med "${inproc[@]}") hp=$(med "${http[@]}") fr=$(med "${fresh[@]}") cm=$(med "${master[@]}")

echo "latency of \`true\` (ms per command, median of $ROUNDS rounds):"
printf '  %-44s %8s %14s %14s\n' "" ms "fresh ssh / x" "ControlMaster / x"
printf '  %-44s %8s %14s %14s\n' "ours, pooled service in-process" "$ip" "$(ratio "$fr" "$ip")" "$(ratio "$cm" "$ip")"
printf '  %-44s %8s %14s %14s\n' "ours, POST run-command through HTTP" "$hp" "$(ratio "$fr" "$hp")" "$(ratio "$cm" "$hp")"
printf '  %-44s %8s\n' "ssh, fresh connection per command" "$fr"
printf '  %-44s %8s\n' "ssh, ControlMaster connection" "$cm"

cmd="head -c $BYTES /dev/zero | base64"
read -r obytes osecs < <("$bin" terminal "$cmd")
t0=$(now)
rbytes=$(printf '%s; exit\n' "$cmd" | ssh -tt "${sshopts[@]}" | wc -c)
rsecs=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')
mbs() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / s / 1e6 }'; }
echo "terminal output of \`$cmd\` (MB/s):"
printf '  ours (terminal, 4 KiB reads)  %8s   (%s bytes in %s s)\n' "$(mbs "$obytes" "$osecs")" "$obytes" "$osecs"
printf '  ssh -tt                       %8s   (%s bytes in %s s)   ratio %s\n' "$(mbs "$rbytes" "$rsecs")" \
  "$rbytes" "$rsecs" "$(ratio "$rsecs" "$osecs")"
