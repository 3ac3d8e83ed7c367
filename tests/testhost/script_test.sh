#!/usr/bin/env bash
# scripts/test-host and the offset choice of scripts/run-tests, on hosts of
# this test's own at an offset it reserves (bare hosts with loop devices
# only, so that nothing heavy starts):
#   1. two checkouts that start a host at one offset at once: one owns it, the
#      other refuses, and neither that one's start nor its stop touches the
#      owner's host;
#   2. a host whose processes were all killed is taken over by the next start;
#   3. the host's init reaps orphans; stop ends every process of the host's
#      PID namespace, orphans included, and detaches its loop devices, a busy
#      one included;
#   4. two offset choices made at once get different offsets;
#   5. a firewall host whose way in from outside is taken fails to start;
#   and the host's users have numbers of the offset's own.
# Needs root; skipped (77) otherwise.
set -u
[[ $(id -u) -eq 0 ]] || { echo "SKIP: needs root"; exit 77; }
repo=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/procs.sh
source "$repo/scripts/procs.sh"
work=$(mktemp -d /tmp/varnok-testhost-test.XXXXXX)
fail=0
check() { # name, condition
  if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; fail=1; fi
}
# Polls condition for up to 20 s.
eventually() {
  local i
  for ((i = 0; i < 200; i++)); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}

reserve_offset "$work" || { echo "FAIL no free test offset"; exit 1; }
off=$OFFSET_CHOSEN
run=$TEST_RUN_LOCKS/$off
port=$((22300 + off))
echo "offset $off"

# The test host of fixture folder (a or b) at the offset.
host() { # folder args...
  local fix=$work/$1
  shift
  FIX=$fix VARNOK_PEERS_PORT_OFFSET=$off VARNOK_TEST_HOST_EXTENSIONS=disks unreserved bash "$repo/scripts/test-host" "$@"
}
cleanup() {
  touch "$work/release"
  wait
  host a stop >/dev/null 2>&1
  host b stop >/dev/null 2>&1
  release_offset
  rm -rf "$work"
}
trap cleanup EXIT

# A command as root on the host, over SSH with the key of folder's host.
on_host() { # folder command
  ssh -q -i "$work/$1/host/keys/id_ed25519" -p "$port" -o BatchMode=yes -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null root@127.0.0.1 "$2" </dev/null
}
serving() { [[ $(on_host "$1" hostname 2>/dev/null) == "varnok-host-$off" ]]; }
ns_intact() {
  [[ -e /run/netns/varnok-host-$off ]] && mountpoint -q "$run/ns/mnt" && mountpoint -q "$run/ns/pid"
}
# Every process that the folder's host recorded, with its descendants.
recorded_procs() { # folder
  local f pid
  for f in "$work/$1"/host/*.bgpid; do
    pid=$(recorded_pid "$f") || continue
    echo "$pid"
    descendants "$pid"
  done
}
# The processes of the PID namespace whose inode is given, by their numbers here.
pidns_members() { # inode
  { stat -L -c '%i %n' /proc/[0-9]*/ns/pid 2>/dev/null || true; } | awk -v i="$1" '$1 == i' | wc -l
}

# 1. Two starts at once.
host a start >"$work/a.start" 2>&1 &
pa=$!
host b start >"$work/b.start" 2>&1 &
pb=$!
wait "$pa"
ra=$?
wait "$pb"
rb=$?
if ((ra == 0 && rb != 0)); then
  owner=a other=b
else
  owner=b other=a
fi
check "two starts at once: exactly one succeeds (a: $ra, b: $rb)" "(( (ra == 0) != (rb == 0) ))"
check "the other start names the owner" "grep -qF 'belongs to $work/$owner' '$work/$other.start'"
check "the owner file names the owner" "[[ \$(cat '$run/owner' 2>/dev/null) == '$work/$owner' ]]"
check "the owner's host serves after the other start" "serving $owner && ns_intact"
check "the owner's host reports itself whole" "host $owner status >/dev/null"
# Numbers of the offset's own, which no user of the machine or of another
# offset's host has (the host shares /tmp and its processes are seen here).
ids=$(
  # shellcheck disable=SC1091
  source "$work/$owner/host-env"
  for u in "$VARNOK_TEST_HOST_SUDO_USER" "$VARNOK_TEST_HOST_PLAIN_USER"; do host "$owner" exec -- id -u "$u"; done | tr '\n' ' '
)
check "the host's users have the offset's numbers ($ids)" "[[ '$ids' == '$((300000 + 4 * off)) $((300001 + 4 * off)) ' ]]"
host "$other" stop >"$work/$other.stop" 2>&1
rc=$?
check "the other folder's stop refuses" "(( rc != 0 )) && grep -qF 'belongs to $work/$owner' '$work/$other.stop'"
check "the owner's host serves after the other stop" "serving $owner && ns_intact"
if ((fail)); then
  echo "--- a start:"; cat "$work/a.start"
  echo "--- b start:"; cat "$work/b.start"
fi

# 2. The owner's processes all end (a run killed outright with its host):
#    the namespaces stay, and the next start takes them over.
procs=$(recorded_procs "$owner" | tr '\n' ' ')
# shellcheck disable=SC2086
kill -KILL $procs 2>/dev/null
check "the left-behind host's processes are gone" \
  "eventually '! fixture_host_live $work/$owner && [[ -z \$(ip netns pids varnok-host-$off) ]]'"
check "its namespaces are left" "ns_intact"
host "$other" start >"$work/$other.takeover" 2>&1
rc=$?
check "a start takes the left-behind host over" \
  "(( rc == 0 )) && grep -qF 'taking over the host of offset $off that $work/$owner left behind' '$work/$other.takeover'"
check "the new host serves" "serving $other"
check "the former owner's stop refuses" "! host $owner stop >/dev/null 2>&1 && serving $other"
((rc == 0)) || cat "$work/$other.takeover"

# 3. The stop, with an orphan inside (reparented to the host's init) and a
#    loop device that a process inside keeps busy.
ino=$(stat -L -c %i "$run/ns/pid")
loop=$(host "$other" loop-add 64M)
check "a loop device is made" "[[ \$loop == loop[0-9]* ]]"
host "$other" exec -- sh -c "mkfs.ext4 -q -F /dev/$loop && mkdir -p /mnt/busy && mount /dev/$loop /mnt/busy"
on_host "$other" "(cd /mnt/busy && exec setsid sleep 3600) </dev/null >/dev/null 2>&1 &"
check "the orphan runs inside the host" "eventually '[[ -n \$(host $other exec -- pgrep -x sleep) ]]'"
# An orphan that ends is reaped by the host's init, not left a zombie.
on_host "$other" "(sh -c 'sleep 0.2; exit 0' </dev/null >/dev/null 2>&1 &)"
check "an orphan that ended is reaped" \
  "eventually '[[ -z \$(host $other exec -- ps -eo stat=,args= | grep -e \"^Z\" -e \"sleep 0.2\") ]]'"
members=$(pidns_members "$ino")
check "the host's PID namespace has processes before the stop ($members)" "(( members > 0 ))"
host "$other" stop >"$work/$other.stop2" 2>&1
rc=$?
check "the stop succeeds" "(( rc == 0 ))"
check "no process of the host's PID namespace is left" "(( \$(pidns_members $ino) == 0 ))"
check "no process of the host's network namespace is left" "[[ ! -e /run/netns/varnok-host-$off ]]"
check "the busy loop device is detached" "eventually '[[ ! -e /sys/block/$loop/loop/backing_file ]]'"
check "no namespace is left mounted" "! mountpoint -q '$run/ns/mnt' && ! mountpoint -q '$run/ns/pid' && ! mountpoint -q '$run/ns'"
check "the port is closed" "! (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null"

# 5. A fixture that cannot start fails the start and says why: the
#    firewall's way in from outside (the host's port + 1) held by another
#    program, where its tests used to be skipped while the run passed.
socat "TCP-LISTEN:$((port + 1)),bind=127.0.0.1,reuseaddr,fork" SYSTEM:true </dev/null >/dev/null 2>&1 &
blocker=$!
check "another program holds the way in from outside" "eventually 'port_open $((port + 1))'"
firewall_host() { FIX=$work/e VARNOK_PEERS_PORT_OFFSET=$off VARNOK_TEST_HOST_EXTENSIONS=firewall unreserved bash "$repo/scripts/test-host" "$@"; }
firewall_host start >"$work/e.start" 2>&1
rc=$?
check "the firewall host's start fails" "(( rc != 0 ))"
check "it names the port taken" "grep -qF 'port $((port + 1)) (the host' '$work/e.start'"
check "it writes no host-env" "[[ ! -e $work/e/host-env ]]"
check "it leaves no host behind" "[[ ! -e /run/netns/varnok-host-$off ]]"
kill "$blocker"
wait "$blocker" 2>/dev/null
if ((rc == 0)); then
  cat "$work/e.start"
  firewall_host stop >/dev/null 2>&1
fi

# 4. Two offset choices at once; each holds its choice until the test ends.
#    (On a machine where only one offset is left, one of them gets none.)
choose() { # name
  if reserve_offset "$work/$1"; then
    echo "$OFFSET_CHOSEN" >"$work/$1.offset"
  else
    echo none >"$work/$1.offset"
  fi
  eventually "[[ -e $work/release ]]"
}
choose c &
choose d &
check "both choices end" "eventually '[[ -s $work/c.offset && -s $work/d.offset ]]'"
c=$(cat "$work/c.offset" 2>/dev/null) d=$(cat "$work/d.offset" 2>/dev/null)
[[ $c != none && $d != none ]] || echo "note: only one free offset was left ($c, $d)"
check "an offset is chosen" "[[ \$c =~ ^[0-9]+\$ || \$d =~ ^[0-9]+\$ ]]"
check "two choices at once differ ($c, $d)" "[[ \$c != \$d ]]"
check "neither is this test's reserved offset" "[[ \$c != $off && \$d != $off ]]"

exit $fail
