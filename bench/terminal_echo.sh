#!/usr/bin/env bash
# needs: peers
# Browser terminals against the OpenSSH client, on the loopback sshd of
# scripts/test-peers, in one run:
#   1. keystroke-to-echo latency (p50, p99) through the terminal socket of the
#      built server, against `ssh -tt` on the same sshd; idle, and while
#      another terminal floods output to a reader that takes all of it;
#   2. resident memory of the server with 1, 10 and 100 attached terminals
#      showing their prompt, and with 1 and 10 after each has shown 4 MiB of
#      output (read to the end: its replay buffer is full, everything else
#      has drained), against one `ssh -tt` client holding a shell;
#   3. output throughput of one terminal socket against `ssh -tt`, several
#      runs, each against its own reference run; a run whose socket is cut
#      off before the output ends fails the benchmark.
# Latency ratios are reference / ours (above 1: we are faster); the memory
# ratio is one ssh client's RSS / our RSS per added terminal.
set -euo pipefail
BUILD=${BUILD:-build}
bin=$PWD/$BUILD/varnok
tb=$PWD/$BUILD/bench/terminal_bench
[[ -x $bin && -x $tb ]] || { echo "terminal_echo: build $bin and $tb first (cmake --build $BUILD --target varnok terminal_bench)" >&2; exit 1; }
: "${VARNOK_TEST_SSH_PORT:?load \$FIX/env (scripts/test-peers start)}"
N=${BENCH_KEYSTROKES:-2000}
COUNTS=${BENCH_TERMINALS:-"1 10 100"}
OUTPUT_COUNTS=${BENCH_OUTPUT_TERMINALS:-"1 10"}
OUTPUT_MB=${BENCH_OUTPUT_MB:-4}
work=$(mktemp -d)
pid=
cleanup() { [[ -n $pid ]] && kill "$pid" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
# shellcheck source=bench/lib/server.sh
source "$(dirname "$0")/lib/server.sh"

start_server "$bin" "$work"
port=$vp pid=$vpid
server=$(add_server bench)

# Ours and the reference take turns, several rounds, since the machine's load
# changes from one moment to the next; the overhead is our p50 less the
# reference's in the same round, and its median over the rounds is printed.
ROUNDS=${BENCH_ECHO_ROUNDS:-3}
echo "keystroke echo latency, $N keystrokes per run, $ROUNDS rounds (ms, p50 / p99):"
for mode in idle flood; do
  arg=; [[ $mode == flood ]] && arg=flood
  over=()
  for round in $(seq "$ROUNDS"); do
    read -r op50 op99 < <("$tb" echo "$port" "$cookie" "$server" "$N" $arg)
    read -r rp50 rp99 < <("$tb" ssh-echo "$N" $arg)
    printf '  %-5s round %s: ours (browser socket) %7s / %7s   ssh -tt %7s / %7s   ratio p50 %s, p99 %s\n' \
      "$mode" "$round" "$op50" "$op99" "$rp50" "$rp99" "$(ratio "$rp50" "$op50")" "$(ratio "$rp99" "$op99")"
    over+=("$(awk -v o="$op50" -v r="$rp50" 'BEGIN { printf "%.3f", o - r }')")
  done
  printf '  %-5s overhead over ssh -tt at p50, median of %s rounds: %s ms\n' "$mode" "$ROUNDS" \
    "$(printf '%s\n' "${over[@]}" | median)"
done

# Shells left from a run end before the next one, so that each starts clean.
newServer() {
  curl -s -H "Cookie: $cookie" -X DELETE "http://127.0.0.1:$port/api/servers/$server" >/dev/null
  server=$(add_server "bench$1")
  sleep 1
}
sshrss=$("$tb" ssh-memory)
memory() {  # output-MiB counts...
  local mb=$1 base= n rss threads per
  shift
  while read -r n rss threads; do
    if [[ -z $base ]]; then
      base=$rss
      printf '  %4s terminals  %8s KiB  %4s threads\n' "$n" "$rss" "$threads"
      continue
    fi
    per=$(awk -v r="$rss" -v b="$base" -v n="$n" 'BEGIN { printf "%.0f", (r - b) / n }')
    printf '  %4s terminals  %8s KiB  %4s threads  %6s KiB per terminal   ratio %s\n' "$n" "$rss" "$threads" "$per" \
      "$(ratio "$sshrss" "$per")"
  done < <("$tb" memory "$port" "$cookie" "$server" "$pid" "$mb" "$@")
}
newServer 2
echo "resident memory of the server with attached terminals showing their prompt:"
memory 0 $COUNTS
newServer 3
echo "the same after $OUTPUT_MB MiB of output in each, read to the end:"
memory "$OUTPUT_MB" $OUTPUT_COUNTS
printf '  reference: one ssh -tt client holding a shell  %s KiB\n' "$sshrss"

MB=${BENCH_FLOOD_MB:-200}
RUNS=${BENCH_FLOOD_RUNS:-5}
echo "terminal output throughput, $MB MiB through base64 (MB/s), $RUNS runs:"
cut=0
for i in $(seq "$RUNS"); do
  ref=$("$tb" ssh-throughput "$MB")
  if ours=$("$tb" throughput "$port" "$cookie" "$server" "$MB"); then
    echo "  run $i: ours $ours   ssh -tt $ref   ratio $(ratio "$ours" "$ref")"
  else
    echo "  run $i: CUT OFF"
    cut=$((cut + 1))
  fi
done
if ((cut > 0)); then
  echo "terminal_echo: FAILED: $cut of $RUNS terminal sockets were cut off while their reader kept up" >&2
  exit 1
fi
