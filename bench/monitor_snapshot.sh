#!/usr/bin/env bash
# needs: peers
# Host monitoring against the OpenSSH client, on the loopback sshd of
# scripts/test-peers, in one run:
#   1. one snapshot through the console's route (GET /api/servers/{id}/monitor,
#      the host sampled before, its pooled connection warm) against the very
#      same probe command over a fresh `ssh` each time and over an `ssh`
#      ControlMaster connection; mean milliseconds per snapshot;
#   2. the console's CPU time and resident memory while 100 live monitor
#      sockets watch 10 stored servers (each with a connection of its own) at
#      a 1 s interval, against the CPU time
#      of the ssh client processes that run the same 10 probes a second over
#      ControlMaster; and the snapshots the sockets received against those
#      they asked for (one an interval each while open), which is 0.9 at
#      least when every socket keeps its rhythm and the host keeps up. All
#      sockets are the administrator's, on one login as its browsers are; a
#      socket the console refuses or ends before the time is up fails the
#      run, so the figures are always those of that many open sockets.
#      BENCH_SOCKETS, BENCH_TARGETS, BENCH_INTERVAL and BENCH_WATCH_SECONDS
#      change the 100, 10, 1 and 20.
# Ratios are reference / ours (above 1: we are faster or lighter), except
# the snapshots', which is received / asked.
set -euo pipefail
BUILD=${BUILD:-build}
bin=$PWD/$BUILD/varnok
mb=$PWD/$BUILD/bench/monitor_bench
[[ -x $bin && -x $mb ]] || { echo "monitor_snapshot: build $bin and $mb first (cmake --build $BUILD --target varnok monitor_bench)" >&2; exit 1; }
: "${VARNOK_TEST_SSH_PORT:?load \$FIX/env (scripts/test-peers start)}"
N=${BENCH_SNAPSHOTS:-30}
SOCKETS=${BENCH_SOCKETS:-100}
TARGETS=${BENCH_TARGETS:-10}
SECONDS_WATCHED=${BENCH_WATCH_SECONDS:-20}
INTERVAL=${BENCH_INTERVAL:-1}
work=$(mktemp -d)
pid=
master=
masters=()
relays=()
cleanup() {
  [[ -n $master ]] && ssh -S "$work/cm" -O exit x 2>/dev/null || true
  for m in "${masters[@]}"; do ssh -S "$m" -O exit x 2>/dev/null || true; done
  [[ -n $pid ]] && kill "$pid" 2>/dev/null
  ((${#relays[@]})) && kill "${relays[@]}" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=bench/lib/server.sh
source "$(dirname "$0")/lib/server.sh"
now_ms() { date +%s%3N; }
# utime + stime of a process, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
threads() { awk '/^Threads/ { print $2 }' "/proc/$1/status"; }

start_server "$bin" "$work"
port=$vp pid=$vpid
api() { curl -s -H "Cookie: $cookie" "$@"; }
server=$(add_server bench-0)

# ---- 1. one snapshot ----
"$mb" script >"$work/probe.sh"
ssh_opts=(-i "$VARNOK_TEST_KEY_DIR/id_ed25519" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
  -o LogLevel=ERROR -o BatchMode=yes -p "$VARNOK_TEST_SSH_PORT")
dest="$VARNOK_TEST_SSH_USER@$VARNOK_TEST_SSH_HOST"
probe=$(cat "$work/probe.sh")

# The first snapshot of a host also waits a second for its CPU figure; the
# ones measured are the later ones.
api "http://127.0.0.1:$port/api/servers/$server/monitor" | grep -q '"cpu_ready":true' ||
  { echo "monitor_snapshot: the first snapshot failed" >&2; exit 1; }
t0=$(now_ms)
for _ in $(seq "$N"); do
  api "http://127.0.0.1:$port/api/servers/$server/monitor" | grep -q '"hostname"' || { echo "monitor_snapshot: snapshot failed" >&2; exit 1; }
done
ours=$(( ($(now_ms) - t0) ))
t0=$(now_ms)
for _ in $(seq "$N"); do ssh "${ssh_opts[@]}" "$dest" "$probe" | grep -q '>>DISKSTATS<<'; done
fresh=$(( ($(now_ms) - t0) ))
ssh "${ssh_opts[@]}" -o ControlMaster=yes -o ControlPath="$work/cm" -fN "$dest"
master=1
t0=$(now_ms)
for _ in $(seq "$N"); do ssh "${ssh_opts[@]}" -o ControlPath="$work/cm" "$dest" "$probe" | grep -q '>>DISKSTATS<<'; done
cm=$(( ($(now_ms) - t0) ))
per() { awk -v t="$1" -v n="$N" 'BEGIN { printf "%.1f", t / n }'; }
echo "one snapshot, mean of $N (ms):"
printf '  ours (route, pooled connection)  %7s\n' "$(per "$ours")"
printf '  ssh, fresh connection            %7s   ratio %s\n' "$(per "$fresh")" "$(ratio "$fresh" "$ours")"
printf '  ssh, ControlMaster               %7s   ratio %s\n' "$(per "$cm")" "$(ratio "$cm" "$ours")"

# ---- 2. 100 sockets on 10 targets ----
ids=$server
# Each further server reaches the sshd through a relay on a port of its own
# (bench/sftp_delay.py without delay), so that it has an SSH connection of its
# own, as a server on a host of its own has: the same address and login would
# share one pooled connection, whose one sshd process then runs every probe.
for i in $(seq 1 $((TARGETS - 1))); do
  delay_line "$VARNOK_TEST_SSH_PORT" 0
  relays+=("$dpid")
  ids="$ids,$(add_server "bench-$i" password "$dport")"
done
sleep 1
rss0=$(rss_kib "$pid")
cpu0=$(cpu_ticks "$pid")
# The commands the host ran meanwhile, from the test sshd's log.
log=${VARNOK_TEST_FIX:-}/sshd/sshd.log
commands() { if [[ -r $log ]]; then grep -c 'Starting session: command' "$log"; else echo 0; fi; }
cmd0=$(commands)
"$mb" sockets "$port" "$cookie" "$ids" "$SOCKETS" "$INTERVAL" "$SECONDS_WATCHED" >"$work/frames" &
watcher=$!
sleep $((SECONDS_WATCHED - 1))
rss1=$(rss_kib "$pid")
th=$(threads "$pid")
wait "$watcher" ||
  { echo "monitor_snapshot: not every live socket was served to the end (above); no figures" >&2; exit 1; }
read -r snaps procs errors asked paced <"$work/frames"
cpu1=$(cpu_ticks "$pid")
cmd1=$(commands)
hz=$(getconf CLK_TCK)
ourcpu=$(awk -v a="$cpu0" -v b="$cpu1" -v hz="$hz" 'BEGIN { printf "%.2f", (b - a) / hz }')

# The reference: the same probes, one per server an interval, each server's
# over a ControlMaster connection of its own, for as long; what it gets done
# is what the host allows.
for i in $(seq "$TARGETS"); do
  ssh "${ssh_opts[@]}" -o ControlMaster=yes -o ControlPath="$work/cm-$i" -fN "$dest"
  masters+=("$work/cm-$i")
done
refstart=$(now_ms)
ticks_before=$(awk '{ print $16 + $17 }' /proc/$$/stat)
end=$(( refstart + SECONDS_WATCHED * 1000 ))
refdone=0
while (( $(now_ms) < end )); do
  tick=$(now_ms)
  runs=()
  for m in "${masters[@]}"; do
    ssh "${ssh_opts[@]}" -o ControlPath="$m" "$dest" "$probe" >/dev/null &
    runs+=($!)
  done
  wait "${runs[@]}"
  (( $(now_ms) <= end )) && refdone=$((refdone + TARGETS))
  sleep_ms=$(( INTERVAL * 1000 - ($(now_ms) - tick) ))
  (( sleep_ms > 0 )) && sleep "$(awk -v m="$sleep_ms" 'BEGIN { printf "%.3f", m / 1000 }')"
done
ticks_after=$(awk '{ print $16 + $17 }' /proc/$$/stat)
refcpu=$(awk -v a="$ticks_before" -v b="$ticks_after" -v hz="$hz" 'BEGIN { printf "%.2f", (b - a) / hz }')

echo "$SOCKETS live sockets (all accepted, all open to the end) on $TARGETS servers" \
  "at $INTERVAL s for ${SECONDS_WATCHED} s:"
printf '  frames received: %s snapshots, %s process lists, %s with errors\n' "$snaps" "$procs" "$errors"
printf '  snapshots received / asked for: %s / %s   ratio %s (from each first snapshot on: / %s   ratio %s)\n' \
  "$snaps" "$asked" "$(ratio "$snaps" "$asked")" "$paced" "$(ratio "$snaps" "$paced")"
printf '  ours: CPU %s s, resident memory %s KiB (%s KiB before the sockets), %s threads\n' "$ourcpu" "$rss1" "$rss0" "$th"
printf '  commands the host ran: %s (%s a second: per server a first look at the host, then one probe an interval and a process list every 5 s)\n' \
  "$((cmd1 - cmd0))" "$(awk -v c="$((cmd1 - cmd0))" -v s="$SECONDS_WATCHED" 'BEGIN { printf "%.1f", c / s }')"
printf '  ssh ControlMaster, the same %s probes every %s s: client CPU %s s   ratio %s\n' "$TARGETS" "$INTERVAL" "$refcpu" \
  "$(ratio "$refcpu" "$ourcpu")"
refasked=$((TARGETS * SECONDS_WATCHED / INTERVAL))
printf '  ssh ControlMaster, probes done / asked for: %s / %s   ratio %s (what the host keeps up with)\n' "$refdone" "$refasked" \
  "$(ratio "$refdone" "$refasked")"
printf '  memory per socket: %s KiB\n' "$(awk -v a="$rss0" -v b="$rss1" -v n="$SOCKETS" 'BEGIN { printf "%.0f", (b - a) / n }')"
