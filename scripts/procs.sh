# Background processes of the test fixtures, recorded so that they can be
# stopped safely later: a record is the process's number, its start time
# (clock ticks after boot, from /proc/PID/stat) and the boot's id. A number
# the kernel gave to another process since (after a crash, a reboot, or a
# long pause between start and stop) never matches, so stop signals only
# what this script started. Sourced by test-peers and test-host.

# The start time of a live process; fails when there is none.
proc_start() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  [[ -n ${20:-} ]] || return 1
  echo "${20}"
}

boot_id() { cat /proc/sys/kernel/random/boot_id 2>/dev/null || true; }

# A process that ended but was not reaped yet (a zombie) counts as gone.
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ -n $stat && ${stat:0:1} != Z ]]
}

record_pid() { # file pid
  echo "$2 $(proc_start "$2" || true) $(boot_id)" >"$1"
}

# The number of the process recorded in file, when that process still runs;
# fails for a missing or malformed record, a process that ended, or a number
# that now names another process. A record of an older version of these
# scripts holds the number alone: it is trusted only when the process's
# command line names `mark` (the fixture folder its configuration lives in).
recorded_pid() { # file [mark]
  local pid start boot mark=${2:-}
  read -r pid start boot <"$1" 2>/dev/null || return 1
  [[ $pid =~ ^[0-9]+$ ]] && alive "$pid" || return 1
  if [[ -z ${start:-} ]]; then
    [[ -n $mark ]] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$mark" || return 1
  else
    [[ ${boot:-} == "$(boot_id)" && $(proc_start "$pid" || true) == "$start" ]] || return 1
  fi
  echo "$pid"
}

# Every descendant of a process, deepest last.
descendants() {
  local pid=$1 child
  for child in $(pgrep -P "$pid" 2>/dev/null || true); do
    echo "$child"
    descendants "$child"
  done
}

# Ends the recorded process and its descendants (woken first, in case a test
# stopped them; TERM, then KILL after 5 s) and removes the record.
stop_one() { # file [mark]
  local file=$1 pid pids p left
  [[ -f $file ]] || return 0
  pid=$(recorded_pid "$file" "${2:-}" || true)
  rm -f "$file"
  [[ -n $pid ]] || return 0
  # sshd's per-connection children start sessions of their own and outlive
  # the listener, so they are collected first.
  pids="$pid $(descendants "$pid" | tr '\n' ' ')"
  # shellcheck disable=SC2086
  kill -CONT $pids 2>/dev/null || true
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null || true
  for _ in $(seq 50); do
    left=0
    for p in $pids; do alive "$p" && left=1; done
    ((left)) || return 0
    sleep 0.1
  done
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null || true
}

# Whether a process recorded in any of the fixture folder's subfolders
# (host, sshd, ...) still runs: what they hold is live, not a record left
# by a run that was killed.
fixture_live() { # fixture-folder subfolder...
  local fix=$1 sub f
  shift
  for sub; do
    for f in "$fix/$sub"/*.bgpid; do
      [[ -e $f ]] && recorded_pid "$f" >/dev/null && return 0
    done
  done
  return 1
}
# The same for the test host of a fixture folder.
fixture_host_live() { fixture_live "$1" host; } # fixture-folder

# Whether a program listens on the loopback port.
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; } # port

# The exit status of `test-peers start` and `test-host start` when a port of
# their offset is taken by another program, before they start or while they
# do: scripts/run-tests then takes the next free offset.
PORT_TAKEN_STATUS=3
port_taken() { # port
  echo "$(basename "$0"): port $1 is taken by another program" >&2
  exit "$PORT_TAKEN_STATUS"
}

# Whether what listens on the loopback port is the recorded process or one
# of its descendants (a daemon's workers share its socket).
port_held_by() { # port pid-file
  local pid ours p
  pid=$(recorded_pid "$2") || return 1
  ours=" $pid $(descendants "$pid" | tr '\n' ' ') "
  for p in $(ss -Htlnp "sport = :$1" 2>/dev/null | grep -o 'pid=[0-9]*' | cut -d= -f2); do
    [[ $ours == *" $p "* ]] && return 0
  done
  return 1
}

# Waits, ten seconds at most, for an SSH banner on the loopback port: 0 once
# it comes, 2 as soon as the process a pid file records has ended, else 1.
ssh_banner_up() { # port [pid-file]
  local banner
  for _ in $(seq 100); do
    banner=$( (exec 3<>"/dev/tcp/127.0.0.1/$1" && timeout 1 head -c 7 <&3) 2>/dev/null || true)
    [[ $banner == SSH-2.0 ]] && return 0
    [[ -z ${2:-} ]] || recorded_pid "$2" >/dev/null || return 2
    sleep 0.1
  done
  return 1
}

# ---------------------------------------------------------------- offsets
# The offsets by which scripts/run-tests may move the test peers and host
# (their ports and names), when the default ones are taken.
TEST_OFFSETS="0 100 200 300 400 500 600 700 800 900"
TEST_RUN_LOCKS=/run/varnok-test-host
TEST_PEERS_LOCKS=/run/varnok-test-peers

# Whether a run from the fixture folder may use an offset: the ports of
# scripts/test-peers and scripts/test-host there are closed, no start or stop
# of the peers or the host there is under way (a stop of the peers removes
# the offset's users), and its test host is not another folder's live one.
offset_free() { # offset fixture-folder
  local off=$1 fix=$2 p owner
  for p in $((22222 + off)) $((22224 + off)) $((22226 + off)) $((21080 + off)) $((28888 + off)) $((22300 + off)) \
    $((22301 + off)) $((22302 + off)); do
    port_open "$p" && return 1
  done
  flock -n "$TEST_RUN_LOCKS/$off.lock" true 2>/dev/null || return 1
  flock -n "$TEST_PEERS_LOCKS/$off.lock" true 2>/dev/null || return 1
  owner=$(cat "$TEST_RUN_LOCKS/$off/owner" 2>/dev/null || true)
  if [[ -n $owner && $owner != "$fix" && -d $owner ]] && fixture_host_live "$owner"; then
    return 1
  fi
  return 0
}

# Chooses a free offset for a run from the fixture folder and reserves it
# (none of the offsets named after the folder: those a run already tried),
# so that no other run chooses it before this one's peers and host are up:
# the choice is made under one lock for all runs, and the reservation is a
# lock on the offset's file that this shell holds until release_offset (the
# kernel lets it go should the shell die first). Commands that may leave
# processes behind run through `unreserved`, so that those do not keep it.
# Sets OFFSET_CHOSEN and OFFSET_FD; fails when every offset is taken.
reserve_offset() { # fixture-folder [offset-to-skip...]
  local fix=$1 off fd choice skip
  shift
  skip=" $* "
  install -d -m 755 "$TEST_RUN_LOCKS" "$TEST_PEERS_LOCKS"
  exec {choice}>>"$TEST_RUN_LOCKS/offset-choice.lock"
  flock "$choice"
  for off in $TEST_OFFSETS; do
    [[ $skip == *" $off "* ]] && continue
    exec {fd}>>"$TEST_RUN_LOCKS/$off.reserved"
    if flock -n "$fd" && offset_free "$off" "$fix"; then
      OFFSET_CHOSEN=$off
      OFFSET_FD=$fd
      exec {choice}>&-
      return 0
    fi
    exec {fd}>&-
  done
  exec {choice}>&-
  return 1
}

release_offset() {
  [[ -n ${OFFSET_FD:-} ]] || return 0
  flock -u "$OFFSET_FD"
  exec {OFFSET_FD}>&-
  OFFSET_FD=
}

# Runs a command without the reservation's file open.
unreserved() {
  if [[ -n ${OFFSET_FD:-} ]]; then
    "$@" {OFFSET_FD}>&-
  else
    "$@"
  fi
}

# ---------------------------------------------------------------- starting
# Starts the test peers (scripts/test-peers), then the managed test host
# (scripts/test-host, its output kept in host-log and shown) of the fixture
# folder $FIX at VARNOK_PEERS_PORT_OFFSET, and sources the env files they
# write. When a port of the offset turns out taken by another program and the
# offset is the caller's reservation (OFFSET_FD set by reserve_offset, not
# an offset asked for), what was started is stopped and the next free offset
# is reserved and tried instead; OFFSETS_TRIED names those given up. Answers
# 0 once both are up, 1 when the peers did not come up, 2 when the host did
# not.
OFFSETS_TRIED=()
start_test_fixtures() { # host-log
  local log=$1 scripts rc failed
  scripts=$(dirname "${BASH_SOURCE[0]}")
  while :; do
    rc=0 failed=1
    unreserved bash "$scripts/test-peers" start || rc=$?
    if ((rc == 0)); then
      # shellcheck disable=SC1091
      source "$FIX/env"
      failed=2
      unreserved bash "$scripts/test-host" start >"$log" 2>&1 || rc=$?
      cat "$log"
      if ((rc == 0)); then
        # shellcheck disable=SC1091
        source "$FIX/host-env"
        return 0
      fi
    fi
    ((rc == PORT_TAKEN_STATUS)) && [[ -n ${OFFSET_FD:-} ]] || return "$failed"
    bash "$scripts/test-host" stop >/dev/null 2>&1 || true
    bash "$scripts/test-peers" stop >/dev/null 2>&1 || true
    OFFSETS_TRIED+=("$VARNOK_PEERS_PORT_OFFSET")
    release_offset
    reserve_offset "$FIX" "${OFFSETS_TRIED[@]}" || return "$failed"
    export VARNOK_PEERS_PORT_OFFSET=$OFFSET_CHOSEN
    echo "a port of test offset ${OFFSETS_TRIED[-1]} was taken by another program; the peers move by $VARNOK_PEERS_PORT_OFFSET"
  done
}
