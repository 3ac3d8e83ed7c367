#!/usr/bin/env bash
# needs: peers
# The file manager's changing actions through the console's routes, each
# beside the nearest action of OpenSSH's sftp (batch mode, one connection
# kept for the run, the same sshd and the same user), in the same run:
#   mkdir; chmod; the editor's save against a put of the same bytes; rename;
#   removal of a file (rm) and of an empty folder (rmdir); a small upload
#   (start, one chunk, commit) against a put, and its commit alone; a copy of
#   a file (sftp's copy, the server's copy-data); a move of a file into a
#   folder (sftp's rename). Before them a listing of a folder of 20 files
#   with their owners (sftp's "ls -l"), which changes nothing.
# The console's action runs twice: with the folders held (a login that runs a
# shell: the holder walks to the folder and keeps it) and by path (the same
# user and sshd on its port for SFTP only, where nothing can be held, and
# copy and move do not run), each right before sftp's, on loopback and with
# 20 ms of added round-trip time (bench/sftp_delay.py in front of each
# port). Prints the median milliseconds of each (BENCH_ROUNDS, default 15,
# after one of each to warm the sessions up), and the held action's excess
# over sftp's in milliseconds and, on the delayed link, in round trips.
#
# The console's log is kept in a folder of the run's own, named at the end.
set -euo pipefail
BUILD=${BUILD:-build}
bin=${VARNOK_BIN:-$PWD/$BUILD/varnok}
[[ -x $bin ]] || { echo "file_actions: build $bin first" >&2; exit 1; }
rounds=${BENCH_ROUNDS:-15}
do_rtt=${BENCH_RTT:-1}
: "${VARNOK_TEST_SSH_PORT_SFTP_ONLY:?source the test peers\' env first (bench/run does)}"
user=$VARNOK_TEST_SSH_USER
home=${VARNOK_TEST_SSH_HOME:?}
key=$VARNOK_TEST_KEY_DIR/id_ed25519
work=$(mktemp -d)
logs=$(mktemp -d "${TMPDIR:-/tmp}/file_actions-XXXXXX")
remote=$(mktemp -d "$home/file-actions-XXXXXX")
chown "$user:" "$remote"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  cp "$work/server.log" "$logs/server.log" 2>/dev/null || true
  echo "file_actions: the console's log is in $logs" >&2
  rm -rf "$work" "$remote"
}
trap cleanup EXIT
# shellcheck source=bench/lib/server.sh
source "$(dirname "$0")/lib/server.sh"

start_server "$bin" "$work"
pids+=("$vpid")

# The seconds since the epoch, with microseconds, without a process.
now() { echo "$EPOCHREALTIME"; }

# post ID OP JSON: the request's seconds; fails unless it answered 200.
post() {
  local out
  out=$(curl -s -o "$work/answer" -w '%{http_code} %{time_total}' -H "Cookie: $cookie" -H 'Content-Type: application/json' \
    -X POST -d "$3" "http://127.0.0.1:$vp/api/sftp/$1/$2")
  [[ ${out%% *} == 200 ]] || { echo "$2 on server $1 answered ${out%% *}: $(cat "$work/answer")" >&2; exit 1; }
  echo "${out#* }"
}

mine() { # a file of the user's in the remote folder
  printf '%s' "$2" >"$remote/$1"
  chown "$user:" "$remote/$1"
}
mine_dir() { # an empty folder of the user's in the remote folder
  mkdir "$remote/$1"
  chown "$user:" "$remote/$1"
}

# ---- OpenSSH's sftp, one connection per link ----
# sftp_open PORT: starts sftp reading its batch from a pipe (sftp_fd_in,
# sftp_fd_out, sftp_pid). In batch mode sftp stops at the first command that
# fails, so a failure shows as the end of its output.
sftp_open() {
  coproc SFTP { exec sftp -q -b - -i "$key" -F /dev/null -o Port="$1" -o UserKnownHostsFile="$work/known_hosts" \
    -o StrictHostKeyChecking=no -o GlobalKnownHostsFile=/dev/null -o BatchMode=yes "$user@127.0.0.1" 2>"$work/sftp.err"; }
  sftp_fd_out=${SFTP[0]}
  sftp_fd_in=${SFTP[1]}
  # shellcheck disable=SC2153 # set by coproc
  sftp_pid=$SFTP_PID
  pids+=("$sftp_pid")
}
# sftp_do COMMAND: runs one command and prints its seconds. The "pwd" after
# it is answered by sftp itself (no round trip) once the command is done.
sftp_do() {
  local t0 line
  t0=$(now)
  printf '%s\npwd\n' "$1" >&"$sftp_fd_in"
  while :; do
    read -r -u "$sftp_fd_out" line || { echo "sftp stopped at: $1: $(cat "$work/sftp.err")" >&2; exit 1; }
    [[ $line == "Remote working directory"* ]] && break
  done
  awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.6f\n", b - a }'
}
sftp_close() {
  exec {sftp_fd_in}>&-
  wait "$sftp_pid" 2>/dev/null || true
}

# one ID ACTION N: one action of the console on server ID, the N-th of its
# kind; prints the seconds it took (the requests measured).
one() {
  local id=$1 d="$remote/$1" uid a b c
  case $2 in
    list)
      curl -sf -o /dev/null -w '%{time_total}\n' -H "Cookie: $cookie" "http://127.0.0.1:$vp/api/sftp/$id/list?path=$d/listed"
      ;;
    mkdir) post "$id" mkdir "{\"path\":\"$d/made-$3\"}" ;;
    chmod) post "$id" chmod "{\"path\":\"$d/f\",\"mode\":$(($3 % 2 ? 420 : 384))}" ;;
    save) post "$id" write "{\"path\":\"$d/saved.txt\",\"content\":\"text $3\"}" ;;
    rename)
      mine "$id/r-$3" r
      post "$id" rename "{\"old_path\":\"$d/r-$3\",\"new_path\":\"$d/r-$3.moved\"}"
      ;;
    rm-file)
      mine "$id/rf-$3" r
      post "$id" remove "{\"path\":\"$d/rf-$3\"}"
      ;;
    rm-folder)
      mine_dir "$id/rd-$3"
      post "$id" remove "{\"path\":\"$d/rd-$3\"}"
      ;;
    upload | commit)
      a=$(curl -s -o "$work/answer" -w '%{time_total}' -H "Cookie: $cookie" -X POST \
        -d "{\"path\":\"$d/up.bin\",\"size\":5}" "http://127.0.0.1:$vp/api/sftp/$id/upload/start")
      uid=$(jq -er .upload_id "$work/answer")
      b=$(curl -sf -o /dev/null -w '%{time_total}' -H "Cookie: $cookie" -F "upload_id=$uid" -F offset=0 \
        -F "file=@$work/five;filename=blob" "http://127.0.0.1:$vp/api/sftp/$id/upload/chunk")
      c=$(post "$id" upload/commit "{\"upload_id\":\"$uid\"}")
      if [[ $2 == commit ]]; then echo "$c"; else awk -v a="$a" -v b="$b" -v c="$c" 'BEGIN { print a + b + c }'; fi
      ;;
    copy)
      mine "$id/c-$3" c
      post "$id" copy "{\"src\":\"$d/c-$3\",\"dst\":\"$d/c-$3.copy\"}"
      ;;
    move)
      mine "$id/m-$3" m
      post "$id" move "{\"src\":\"$d/m-$3\",\"dst\":\"$d/into/m-$3\"}"
      ;;
  esac
}

# sftp_one ACTION N: the same action by sftp in its own folder.
sftp_one() {
  local d="$remote/sftp"
  case $1 in
    list) sftp_do "ls -l $d/listed" ;;
    mkdir) sftp_do "mkdir $d/made-$2" ;;
    chmod) sftp_do "chmod $(($2 % 2 ? 644 : 600)) $d/f" ;;
    save)
      printf 'text %s' "$2" >"$work/save.txt"
      sftp_do "put $work/save.txt $d/saved.txt"
      ;;
    rename)
      mine "sftp/r-$2" r
      sftp_do "rename $d/r-$2 $d/r-$2.moved"
      ;;
    rm-file)
      mine "sftp/rf-$2" r
      sftp_do "rm $d/rf-$2"
      ;;
    rm-folder)
      mine_dir "sftp/rd-$2"
      sftp_do "rmdir $d/rd-$2"
      ;;
    upload | commit) sftp_do "put $work/five $d/up.bin" ;;
    copy)
      mine "sftp/c-$2" c
      sftp_do "copy $d/c-$2 $d/c-$2.copy"
      ;;
    move)
      mine "sftp/m-$2" m
      sftp_do "rename $d/m-$2 $d/into/m-$2"
      ;;
  esac
}
printf 'hello' >"$work/five"

actions=(list mkdir chmod save rename rm-file rm-folder upload commit copy move)
# What the login for SFTP only cannot do: its column stays empty.
by_path_skips=" copy move "

ms() { awk -v t="$1" 'BEGIN { printf "%.1f", t * 1000 }'; }

bench_link() { # label held-port by-path-port rtt-ms
  local held path a r
  held=$(add_server "held-$2" password "$2")
  path=$(add_server "path-$3" password "$3")
  rm -rf "$remote/sftp"
  for id in "$held" "$path" sftp; do
    mine_dir "$id"
    mine_dir "$id/into"
    mine "$id/f" f
    mine_dir "$id/listed"
    for i in $(seq 20); do mine "$id/listed/f$i" f; done
  done
  sftp_open "$2"
  for a in "${actions[@]}"; do  # the sessions up, the holder started
    one "$held" "$a" 0 >/dev/null
    [[ $by_path_skips == *" $a "* ]] || one "$path" "$a" 0 >/dev/null
    sftp_one "$a" 0 >/dev/null
  done
  for a in "${actions[@]}"; do
    local h=() p=() s=()
    # Each of the three right after the other: a busy machine moves all
    # alike.
    for r in $(seq "$rounds"); do
      h+=("$(one "$held" "$a" "$r")")
      [[ $by_path_skips == *" $a "* ]] || p+=("$(one "$path" "$a" "$r")")
      s+=("$(sftp_one "$a" "$r")")
    done
    local hm pm=- sm
    hm=$(printf '%s\n' "${h[@]}" | median 6)
    ((${#p[@]})) && pm=$(ms "$(printf '%s\n' "${p[@]}" | median 6)")
    sm=$(printf '%s\n' "${s[@]}" | median 6)
    printf '%-22s %10s %10s %10s %10s %s\n' "$a, $1" "$(ms "$hm")" "$pm" "$(ms "$sm")" \
      "$(awk -v a="$hm" -v b="$sm" 'BEGIN { printf "%.1f", (a - b) * 1000 }')" \
      "$( (($4 > 0)) && awk -v a="$hm" -v b="$sm" -v r="$4" 'BEGIN { printf "%10.2f", (a - b) * 1000 / r }')"
  done
  sftp_close
}

printf '%-22s %10s %10s %10s %10s %10s\n' action held_ms path_ms sftp_ms excess_ms excess_rtts
bench_link loopback "$VARNOK_TEST_SSH_PORT" "$VARNOK_TEST_SSH_PORT_SFTP_ONLY" 0
if ((do_rtt)); then
  delay_line "$VARNOK_TEST_SSH_PORT" 10
  pids+=("$dpid")
  held_port=$dport
  delay_line "$VARNOK_TEST_SSH_PORT_SFTP_ONLY" 10
  pids+=("$dpid")
  bench_link "20 ms RTT" "$held_port" "$dport" 20
fi
