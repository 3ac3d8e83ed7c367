#!/usr/bin/env bash
# The system users of scripts/test-peers, at an offset this test reserves:
#   1. setup makes the offset's own users and the test user's home, and
#      start's env names them; a login lands in that home;
#   2. while one fixture folder's peers run, another folder's setup at the
#      offset refuses and its stop leaves the users;
#   3. once those peers are gone, the other folder's start reuses the users
#      as they are, and its stop removes them with the home;
#   4. a user of the name that the suite did not make, and a home folder
#      exchanged for another, are left as they are;
#   5. a user that still runs a process is kept for the next start; a user
#      removed by hand is made again, and its old home goes;
#   6. the users' numbers are the offset's, and a number taken by another
#      user or group stops the setup.
# Needs root; skipped (77) otherwise.
# (Variables are read in check's conditions, and cleanup runs from the trap.)
# shellcheck disable=SC2034,SC2317
set -u
[[ $(id -u) -eq 0 ]] || { echo "SKIP: needs root"; exit 77; }
repo=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/procs.sh
source "$repo/scripts/procs.sh"
work=$(mktemp -d /tmp/varnok-peers-users-test.XXXXXX)
chmod 755 "$work"
fail=0
check() { # name, condition
  if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; fail=1; return 1; fi
}
# Every process that the peers of folder recorded, with its descendants.
recorded_procs() { # folder
  local f pid
  for f in "$work/$1"/*/*.bgpid; do
    pid=$(recorded_pid "$f") || continue
    echo "$pid"
    descendants "$pid"
  done
}

# Offsets this test gave up (a port of theirs taken by another program).
skipped=${VARNOK_USERS_TEST_SKIPPED:-}
# shellcheck disable=SC2086
reserve_offset "$work" $skipped || { echo "FAIL no free test offset"; exit 1; }
off=$OFFSET_CHOSEN
user=varnoktest-$off proxy=varnokproxy-$off home=/home/varnoktest-$off
records=/var/lib/varnok-test-peers/users
echo "offset $off"

# scripts/test-peers for fixture folder (a or b) at the offset.
peers() { # folder subcommand
  FIX=$work/$1 VARNOK_PEERS_PORT_OFFSET=$off unreserved bash "$repo/scripts/test-peers" "$2"
}
entry() { getent passwd "$1"; }
# What this test made itself under the suite's names (case 4) goes at the end.
own_user=""
cleanup() {
  [[ -n ${sleeper:-} ]] && kill -KILL "$sleeper" 2>/dev/null
  peers a stop >/dev/null 2>&1
  peers b stop >/dev/null 2>&1
  [[ -n ${own_group:-} ]] && groupdel "$own_group"
  if [[ -n $own_user ]]; then
    userdel -f "$own_user" 2>/dev/null
    rm -rf "$home"
  fi
  rm -rf "$home.aside"
  release_offset
  rm -rf "$work"
}
trap cleanup EXIT
# A start of the peers of folder; when another program has taken a port of
# the offset, the whole test again at the next free one.
peers_start() { # folder
  local rc=0
  peers "$1" start >"$work/$1.start" 2>&1 || rc=$?
  if ((rc == PORT_TAKEN_STATUS)); then
    echo "offset $off: $(tail -n 1 "$work/$1.start"); again at the next free offset"
    cleanup
    trap - EXIT
    VARNOK_USERS_TEST_SKIPPED="$skipped $off" exec bash "$0"
  fi
  return "$rc"
}

# 1. Made for the offset, named in the env, the login's home.
peers a setup >"$work/a.setup" 2>&1
check "setup succeeds" "(( $? == 0 ))" || cat "$work/a.setup"
check "the test user is the offset's, with its home" "[[ \$(entry $user | cut -d: -f6,7) == $home:/bin/bash ]]"
check "the proxy user is the offset's, without a home folder" "[[ \$(entry $proxy | cut -d: -f6) == /nonexistent && ! -e /nonexistent ]]"
check "the home is a folder of the user's own, 0755" "[[ \$(stat -c '%U %a' $home) == '$user 755' ]]"
check "their numbers are the offset's" \
  "[[ \$(id -u $user):\$(id -g $user):\$(id -u $proxy) == $((100000 + 2 * off)):$((100000 + 2 * off)):$((100001 + 2 * off)) ]]"
check "both are recorded" "[[ -f $records/$user && -f $records/$proxy ]]"
uid=$(id -u "$user")
ino=$(stat -c %i "$home")
peers_start a
check "start succeeds" "(( $? == 0 ))" || cat "$work/a.start"
check "the env names the users and the home" \
  "grep -qx 'export VARNOK_TEST_SSH_USER=$user' $work/a/env && grep -qx 'export VARNOK_TEST_SSH_HOME=$home' $work/a/env &&
   grep -qx 'export VARNOK_TEST_SOCKS_USER=$proxy' $work/a/env"
ssh_port=$((22222 + off))
login_home=$(ssh -q -i "$work/a/keys/id_ed25519" -p "$ssh_port" -o BatchMode=yes -o StrictHostKeyChecking=no \
  -o UserKnownHostsFile=/dev/null "$user@127.0.0.1" 'pwd' </dev/null)
check "a login lands in the home ($login_home)" "[[ \$login_home == $home ]]"
echo kept >"$home/mark"

# 2. Another folder at the offset while a's peers run.
peers b setup >"$work/b.setup" 2>&1
rc=$?
check "another folder's setup refuses" "(( rc != 0 )) && grep -qF 'serves the running peers of $work/a' $work/b.setup"
peers b stop >"$work/b.stop" 2>&1
check "another folder's stop leaves the users" "[[ \$(id -u $user 2>/dev/null) == $uid && -f $home/mark && -f $records/$user ]]"

# 3. a's peers killed outright; b reuses the users, then removes them.
procs=$(recorded_procs a | tr '\n' ' ')
# shellcheck disable=SC2086
kill -KILL $procs
for p in $procs; do
  while alive "$p"; do sleep 0.1; done
done
peers_start b
check "b's start succeeds" "(( $? == 0 ))" || cat "$work/b.start"
check "b reuses the user and its home as they are" "[[ \$(id -u $user) == $uid && \$(stat -c %i $home) == $ino && -f $home/mark ]]"
check "b's env names the same user" "grep -qx 'export VARNOK_TEST_SSH_USER=$user' $work/b/env"
peers b stop >"$work/b.stop" 2>&1
check "b's stop succeeds" "(( $? == 0 ))" || cat "$work/b.stop"
check "the stop removes the users, their groups and the home" \
  "! entry $user && ! entry $proxy && ! getent group $user && ! getent group $proxy && [[ ! -e $home ]]"
check "the records go with them" "[[ ! -e $records/$user && ! -e $records/$proxy ]]"

# 4. Not the suite's: a user of the name made here, with a file in its home;
#    then a recorded user whose home folder was exchanged for another.
# (Under the suite's own number, which no other user or host of the machine
# has: a number useradd picks may be a test host's user's, whose processes
# would keep userdel from removing it.)
useradd -l -M -K UID_MAX=$((100000 + 2 * off)) -u $((100000 + 2 * off)) -d "$home" -s /bin/sh "$user" && own_user=$user
mkdir -m 700 "$home" && echo theirs >"$home/file" && chown -R "$user:" "$home"
before=$(entry "$user")
peers a setup >"$work/a.foreign" 2>&1
rc=$?
check "setup refuses a user it did not make" "(( rc != 0 )) && grep -qF 'user $user exists, and this suite did not make it' $work/a.foreign"
peers a stop >/dev/null 2>&1
check "setup and stop leave that user and its home as they are" \
  "[[ \$(entry $user) == \"\$before\" && \$(cat $home/file) == theirs && \$(stat -c %a $home) == 700 && ! -e $records/$user ]]"
userdel "$user" && own_user=""
rm -rf "$home"

peers a setup >/dev/null 2>&1
mv "$home" "$home.aside"
mkdir "$home" && echo other >"$home/file"
peers a setup >"$work/a.exchanged" 2>&1
rc=$?
check "setup refuses a home folder exchanged for another" "(( rc != 0 )) && grep -qF '$home is not the home folder this suite made' $work/a.exchanged"
peers a stop >"$work/a.stop" 2>&1
check "stop removes the user but leaves the other folder" \
  "! entry $user && [[ \$(cat $home/file) == other ]] && grep -qF '$home is left' $work/a.stop"
rm -rf "$home" "$home.aside"

# 5. A process of the user's outlives the peers: the user stays for reuse.
peers a setup >/dev/null 2>&1
uid=$(id -u "$user")
setpriv --reuid="$user" --regid="$user" --init-groups sleep 600 &
sleeper=$!
while [[ $(stat -c %U "/proc/$sleeper" 2>/dev/null) != "$user" ]]; do sleep 0.1; done
peers a stop >"$work/a.busy" 2>&1
check "a user with a process running is kept, recorded" \
  "[[ \$(id -u $user) == $uid && -d $home && -f $records/$user ]] && grep -qF 'user $user is left' $work/a.busy"
kill -KILL "$sleeper"
wait "$sleeper" 2>/dev/null
sleeper=""
peers a setup >/dev/null 2>&1
check "the next setup reuses it" "[[ \$(id -u $user) == $uid ]]"
# Removed by hand, record left: made again, in a fresh home.
echo old >"$home/old"
userdel "$user"
peers a setup >"$work/a.again" 2>&1
check "a user removed by hand is made again, in a fresh home" \
  "entry $user >/dev/null && [[ -d $home && ! -e $home/old && \$(stat -c %U $home) == $user ]]"
peers a stop >/dev/null 2>&1
check "and removed at the stop" "! entry $user && [[ ! -e $home ]]"

# 6. The test user's number taken by a group of this test's own.
taken=varnok-taken-$off
groupadd -g $((100000 + 2 * off)) "$taken" && own_group=$taken
peers a setup >"$work/a.taken" 2>&1
rc=$?
check "a number taken stops the setup, and nothing is made" \
  "(( rc != 0 )) && grep -qF 'its number $((100000 + 2 * off)) is taken' $work/a.taken && ! entry $user && [[ ! -e $home ]] &&
   [[ \$(getent group $((100000 + 2 * off)) | cut -d: -f1) == $taken ]]"
groupdel "$taken" && own_group=""

exit $fail
