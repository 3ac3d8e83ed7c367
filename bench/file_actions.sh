#!/usr/bin/env bash
# needs: peers
# The file manager's changing actions through the console's routes, with the
# folders held (a login that runs a shell: the holder walks to the folder
# and keeps it) against the same actions by path (the same user and sshd on
# its port for SFTP only, where nothing can be held), in the same run:
# mkdir, chmod, the editor's save, rename, and an upload's commit. Each on
# loopback and with 20 ms of added round-trip time (bench/sftp_delay.py in
# front of each port). Prints the median milliseconds of each (BENCH_ROUNDS,
# default 15, after one of each to warm the session up), their difference,
# and the difference in round trips of the delayed link.
set -euo pipefail
BUILD=${BUILD:-build}
bin=${VARNOK_BIN:-$PWD/$BUILD/varnok}
[[ -x $bin ]] || { echo "file_actions: build $bin first" >&2; exit 1; }
rounds=${BENCH_ROUNDS:-15}
do_rtt=${BENCH_RTT:-1}
: "${VARNOK_TEST_SSH_PORT_SFTP_ONLY:?source the test peers\' env first (bench/run does)}"
user=$VARNOK_TEST_SSH_USER
home=${VARNOK_TEST_SSH_HOME:?}
work=$(mktemp -d)
remote=$(mktemp -d "$home/file-actions-XXXXXX")
chown "$user:" "$remote"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  cp "$work/server.log" /tmp/file_actions-server.log 2>/dev/null || true
  rm -rf "$work" "$remote"
}
trap cleanup EXIT
# shellcheck source=bench/lib/server.sh
source "$(dirname "$0")/lib/server.sh"

start_server "$bin" "$work"
pids+=("$vpid")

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

# one ID ACTION N: one action on server ID, the N-th of its kind; prints
# the seconds of the request measured.
one() {
  local id=$1 d="$remote/$1" uid
  case $2 in
    mkdir) post "$id" mkdir "{\"path\":\"$d/made-$3\"}" ;;
    chmod) post "$id" chmod "{\"path\":\"$d/f\",\"mode\":$(($3 % 2 ? 420 : 384))}" ;;
    save) post "$id" write "{\"path\":\"$d/saved.txt\",\"content\":\"text $3\"}" ;;
    rename)
      mine "$id/r-$3" r
      post "$id" rename "{\"old_path\":\"$d/r-$3\",\"new_path\":\"$d/r-$3.moved\"}"
      ;;
    commit)
      uid=$(curl -sf -H "Cookie: $cookie" -X POST -d "{\"path\":\"$d/up.bin\",\"size\":5}" \
        "http://127.0.0.1:$vp/api/sftp/$id/upload/start" | jq -er .upload_id)
      curl -sf -o /dev/null -H "Cookie: $cookie" -F "upload_id=$uid" -F offset=0 -F "file=@$work/five;filename=blob" \
        "http://127.0.0.1:$vp/api/sftp/$id/upload/chunk"
      post "$id" upload/commit "{\"upload_id\":\"$uid\"}"
      ;;
  esac
}
printf 'hello' >"$work/five"

actions=(mkdir chmod save rename commit)
bench_link() { # label held-port by-path-port rtt-ms
  local held path a r t
  held=$(add_server "held-$2" password "$2")
  path=$(add_server "path-$3" password "$3")
  for id in "$held" "$path"; do
    mkdir "$remote/$id"
    mine "$id/f" f
    chown "$user:" "$remote/$id"
    for a in "${actions[@]}"; do one "$id" "$a" 0 >/dev/null; done  # the sessions up, the holder started
  done
  for a in "${actions[@]}"; do
    declare -a h=() p=()
    # Each held action right before its by-path one: a busy machine moves
    # both alike.
    for r in $(seq "$rounds"); do
      h+=("$(one "$held" "$a" "$r")")
      p+=("$(one "$path" "$a" "$r")")
    done
    local hm pm
    hm=$(printf '%s\n' "${h[@]}" | median 4)
    pm=$(printf '%s\n' "${p[@]}" | median 4)
    printf '%-22s %10.1f %10.1f %10.1f %s\n' "$a, $1" "$(awk -v t="$hm" 'BEGIN{print t*1000}')" \
      "$(awk -v t="$pm" 'BEGIN{print t*1000}')" "$(awk -v a="$hm" -v b="$pm" 'BEGIN{print (a-b)*1000}')" \
      "$( (($4 > 0)) && awk -v a="$hm" -v b="$pm" -v r="$4" 'BEGIN{printf "%10.2f", (a-b)*1000/r}')"
  done
}

printf '%-22s %10s %10s %10s %10s\n' action held_ms path_ms diff_ms diff_rtts
bench_link loopback "$VARNOK_TEST_SSH_PORT" "$VARNOK_TEST_SSH_PORT_SFTP_ONLY" 0
if ((do_rtt)); then
  delay_line "$VARNOK_TEST_SSH_PORT" 10
  pids+=("$dpid")
  held_port=$dport
  delay_line "$VARNOK_TEST_SSH_PORT_SFTP_ONLY" 10
  pids+=("$dpid")
  bench_link "20 ms RTT" "$held_port" "$dport" 20
fi
