#!/usr/bin/env bash
# needs: peers
# The SSH layer against the OpenSSH client, on the loopback sshd of
# scripts/test-peers, in one run:
#   1. latency of a trivial command (`true`): our pooled service against
#      `ssh` with a fresh connection per command and with a ControlMaster
#      connection;
#   2. terminal output throughput of `head -c 200M /dev/zero | base64` in the
#      shell: our terminal against `ssh -tt` feeding the same to the shell.
# Ratios are reference time / our time (above 1: we are faster).
set -euo pipefail
BUILD=${BUILD:-build}
bin=$PWD/$BUILD/bench/ssh_bench
[[ -x $bin ]] || { echo "ssh_bench: build $bin first (cmake --build $BUILD --target ssh_bench)" >&2; exit 1; }
: "${VARNOK_TEST_SSH_PORT:?load \$FIX/env (scripts/test-peers start)}"
N=${BENCH_SSH_RUNS:-300}
NFRESH=${BENCH_SSH_FRESH_RUNS:-50}
BYTES=${BENCH_SSH_BYTES:-200M}
work=$(mktemp -d)
trap 'ssh -O exit -S "$work/cm" x >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

sshopts=(-F /dev/null -o UserKnownHostsFile="$work/known_hosts" -o GlobalKnownHostsFile=/dev/null
  -o StrictHostKeyChecking=no -o BatchMode=yes -o LogLevel=ERROR
  -i "$VARNOK_TEST_KEY_DIR/id_ed25519" -p "$VARNOK_TEST_SSH_PORT" "$VARNOK_TEST_SSH_USER@$VARNOK_TEST_SSH_HOST")
now() { date +%s.%N; }
ms_per() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN { printf "%.3f", (b - a) * 1000 / n }'; }
ratio() { awk -v r="$1" -v o="$2" 'BEGIN { printf "%.2f", r / o }'; }

ours=$("$bin" latency "$N")

ssh "${sshopts[@]}" true  # host key
t0=$(now)
for _ in $(seq "$NFRESH"); do ssh "${sshopts[@]}" true; done
fresh=$(ms_per "$t0" "$(now)" "$NFRESH")

ssh -o ControlMaster=yes -o ControlPath="$work/cm" -o ControlPersist=60 -N -f "${sshopts[@]}"
t0=$(now)
for _ in $(seq "$N"); do ssh -o ControlPath="$work/cm" "${sshopts[@]}" true; done
master=$(ms_per "$t0" "$(now)" "$N")

echo "latency of \`true\` (ms per command):"
printf '  ours (pooled connection)      %8s\n' "$ours"
printf '  ssh, fresh connection         %8s   ratio %s\n' "$fresh" "$(ratio "$fresh" "$ours")"
printf '  ssh, ControlMaster            %8s   ratio %s\n' "$master" "$(ratio "$master" "$ours")"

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
