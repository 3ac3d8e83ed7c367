#!/usr/bin/env bash
# The start of the test fixtures at a reserved offset (start_test_fixtures of
# scripts/procs.sh, as scripts/run-tests runs it), when another program takes
# a port of that offset after the reservation:
#   1. the peers' start says so with its own status, and the run moves to
#      the next free offset, where the peers and a bare test host come up;
#      the other program is left alone;
#   2. at an offset that was asked for (no reservation), it stays there and
#      fails, saying which port is taken;
#   3. the same for the test host's port: the run moves on.
# Needs root; skipped (77) otherwise.
# (Variables are read in check's conditions, and cleanup runs from the trap.)
# shellcheck disable=SC2034,SC2317
set -u
[[ $(id -u) -eq 0 ]] || { echo "SKIP: needs root"; exit 77; }
repo=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/procs.sh
source "$repo/scripts/procs.sh"
work=$(mktemp -d /tmp/varnok-offsets-test.XXXXXX)
chmod 755 "$work"
fail=0
check() { # name, condition
  if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; fail=1; return 1; fi
}

# A program of this test's own listening on the loopback port; sets taker.
taker=""
take_port() { # port
  python3 -c 'import socket,sys,time
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(8)
open(sys.argv[2], "w").close(); time.sleep(600)' "$1" "$work/taken-$1" &
  taker=$!
  while [[ ! -e $work/taken-$1 ]] && alive "$taker"; do sleep 0.05; done
}
fixtures() { # folder: the fixtures of $work/folder at $VARNOK_PEERS_PORT_OFFSET, stopped
  FIX=$work/$1 unreserved bash "$repo/scripts/test-host" stop >/dev/null 2>&1
  FIX=$work/$1 unreserved bash "$repo/scripts/test-peers" stop >/dev/null 2>&1
}
cleanup() {
  [[ -n $taker ]] && kill -KILL "$taker" 2>/dev/null
  [[ -n ${VARNOK_PEERS_PORT_OFFSET:-} ]] && fixtures a
  release_offset
  rm -rf "$work"
}
trap cleanup EXIT
export VARNOK_TEST_HOST_EXTENSIONS=""

# 1. The peers' SSH port taken after the reservation.
reserve_offset "$work" || { echo "FAIL no free test offset"; exit 1; }
first=$OFFSET_CHOSEN
echo "offset $first"
export VARNOK_PEERS_PORT_OFFSET=$first
take_port $((22222 + first))
rc=0
(FIX=$work/a unreserved bash "$repo/scripts/test-peers" start) >"$work/peers.start" 2>&1 || rc=$?
check "the peers' start says the port is taken, with its own status" \
  "(( rc == PORT_TAKEN_STATUS )) && grep -qF 'port $((22222 + first)) is taken by another program' $work/peers.start" ||
  cat "$work/peers.start"
FIX=$work/a unreserved bash "$repo/scripts/test-peers" stop >/dev/null 2>&1
rc=0
FIX=$work/a start_test_fixtures "$work/host.log" >"$work/start.out" 2>&1 || rc=$?
moved=$VARNOK_PEERS_PORT_OFFSET
check "the fixtures come up at another offset ($moved)" "(( rc == 0 && moved != first ))" || cat "$work/start.out"
check "the offset given up is named" "[[ \${OFFSETS_TRIED[*]} == $first ]] && grep -qF 'test offset $first was taken' $work/start.out"
check "their env names the new offset's ports" \
  "grep -qx 'export VARNOK_TEST_SSH_PORT=$((22222 + moved))' $work/a/env &&
   grep -qx 'export VARNOK_TEST_HOST_PORT=$((22300 + moved))' $work/a/host-env"
check "the peers and the host listen there" \
  "port_held_by $((22222 + moved)) $work/a/sshd/sshd.bgpid && port_held_by $((22300 + moved)) $work/a/host/forward-out.bgpid"
check "nothing of theirs is left at the first offset, and the other program runs on" \
  "! port_open $((22224 + first)) && ! port_open $((22300 + first)) && alive $taker"
fixtures a
kill -KILL "$taker"
wait "$taker" 2>/dev/null
taker=""

# 2. An offset asked for stays, and fails. (The reservation stays this
#    test's; the start runs without it, as at an offset asked for.)
take_port $((22224 + moved))
rc=0
(
  held=$OFFSET_FD
  OFFSET_FD=""
  exec {held}>&-
  FIX=$work/a start_test_fixtures "$work/host.log"
) >"$work/asked.out" 2>&1 || rc=$?
check "at an offset asked for, the start fails there, naming the port" \
  "(( rc == 1 )) && grep -qF 'port $((22224 + moved)) is taken by another program' $work/asked.out" || cat "$work/asked.out"
fixtures a
kill -KILL "$taker"
wait "$taker" 2>/dev/null
taker=""

# 3. The test host's port taken after the reservation.
OFFSETS_TRIED=()
release_offset
reserve_offset "$work" || { echo "FAIL no free test offset"; exit 1; }
third=$OFFSET_CHOSEN
export VARNOK_PEERS_PORT_OFFSET=$third
take_port $((22300 + third))
rc=0
FIX=$work/a start_test_fixtures "$work/host.log" >"$work/host.out" 2>&1 || rc=$?
check "a taken host port moves the fixtures on too ($third -> $VARNOK_PEERS_PORT_OFFSET)" \
  "(( rc == 0 && VARNOK_PEERS_PORT_OFFSET != third )) && grep -qF 'port $((22300 + third)) is taken by another program' $work/host.out" ||
  cat "$work/host.out"
exit $fail
