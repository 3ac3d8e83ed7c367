#!/usr/bin/env bash
# needs: peers
# File transfers through the console's routes against OpenSSH's sftp on the
# same sshd, in the same run:
#   - download of a 256 MiB file (GET /api/sftp/{id}/download) vs "sftp get";
#   - upload of the same file as the browser sends it (start, 12 MiB chunks,
#     4 in flight on kept-alive connections, commit: bench/sftp_bench.cpp)
#     vs "sftp put";
#   - the two stages of that upload, each on its own against the same
#     "sftp put": the chunk POSTs alone (the same requests with an upload id
#     that names no upload, so each body is read whole and dropped), and the
#     SFTP writes alone (the file's bytes from memory through the console's
#     SFTP session, 12 MiB pieces 4 at a time, as the chunks go);
# each on loopback and with 20 ms of added round-trip time between the
# console and the sshd (a delay line on 127.0.0.1, bench/sftp_delay.py). Then a listing of a folder of 10,000 files
# (GET /api/sftp/{id}/list, owners included) vs "sftp ls -l". Prints MB/s and
# the ratio console/OpenSSH (higher is better for transfers, time ratio for
# the listing), and the console's peak RSS.
#
# The transfers run BENCH_ROUNDS times (default 3), each console case right
# before its OpenSSH reference and on a console session of its own (as fresh
# as sftp's connection): a busy machine moves both by far more than their
# difference, so the rows give the medians, the ratio of the medians and
# each round's ratio.
#
# BENCH_MB (default 256) sets the file size; BENCH_RTT=0 skips the delayed
# runs; VARNOK_BIN runs another build of the console (an older one, for a
# before and after).
set -euo pipefail
BUILD=${BUILD:-build}
bin=${VARNOK_BIN:-$PWD/$BUILD/varnok}
stage_bin=$PWD/$BUILD/bench/sftp_bench
[[ -x $bin && -x $stage_bin ]] || { echo "sftp_transfer: build $bin and $stage_bin first (cmake --build $BUILD --target varnok sftp_bench)" >&2; exit 1; }
size_mb=${BENCH_MB:-256}
do_rtt=${BENCH_RTT:-1}
rounds=${BENCH_ROUNDS:-3}
: "${VARNOK_TEST_SSH_PORT:?source the test peers\' env first (bench/run does)}"
user=$VARNOK_TEST_SSH_USER
key=$VARNOK_TEST_KEY_DIR/id_ed25519
home=$VARNOK_TEST_SSH_HOME
work=$(mktemp -d)
remote=$(mktemp -d "$home/sftp-bench-XXXXXX")
chown "$user:" "$remote"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work" "$remote"
}
trap cleanup EXIT
# shellcheck source=bench/lib/server.sh
source "$(dirname "$0")/lib/server.sh"
now() { date +%s.%N; }
mbps() { awk -v b="$1" -v t="$2" 'BEGIN{printf "%.1f", b/1048576/t}'; }

# ---- the console ----
start_server "$bin" "$work"
pids+=("$vpid")
api() { curl -sf -H "Cookie: $cookie" "$@"; }

# ---- the delayed link ----
# A delay line of 10 ms each way in front of the same sshd (this kernel has
# no netem qdisc; bench/sftp_delay.py does the same in user space).
dport=0
if ((do_rtt)); then
  delay_line "$VARNOK_TEST_SSH_PORT" 10
  pids+=("$dpid")
fi

# ---- the file ----
head -c "$((size_mb * 1048576))" /dev/urandom >"$work/file.bin"
bytes=$(stat -c %s "$work/file.bin")
cp "$work/file.bin" "$remote/file.bin"
chown "$user:" "$remote/file.bin"

sftp_run() { # port batch-commands
  printf '%s\n' "$2" >"$work/batch"
  sftp -q -b "$work/batch" -i "$key" -F /dev/null -o Port="$1" -o UserKnownHostsFile="$work/known_hosts" \
    -o StrictHostKeyChecking=no -o GlobalKnownHostsFile=/dev/null -o BatchMode=yes "$user@127.0.0.1" >/dev/null
}

console_download() { # id
  api -o /dev/null "http://127.0.0.1:$vp/api/sftp/$1/download?path=$remote/file.bin"
}

post_chunks() { # id upload_id expected-status: every chunk, 4 requests at a time, as the browser sends them
  local out
  out=$("$stage_bin" post "$vp" "$cookie" "$1" "$2" "$work/file.bin" 12 4)
  # "SECONDS STATUS:COUNT ...": one status only, the expected one.
  [[ $(wc -w <<<"$out") == 2 && $out == *" $3:"* ]] || { echo "chunk answers: $out (want all $3)" >&2; exit 1; }
}

console_upload() { # id
  local id=$1 uid
  uid=$(api -X POST -d "{\"path\":\"$remote/up.bin\",\"size\":$bytes}" "http://127.0.0.1:$vp/api/sftp/$id/upload/start" |
    python3 -c 'import json,sys;print(json.load(sys.stdin)["upload_id"])')
  post_chunks "$id" "$uid" 200
  api -o /dev/null -X POST -d "{\"upload_id\":\"$uid\"}" "http://127.0.0.1:$vp/api/sftp/$id/upload/commit"
}

# The stages on their own: the same chunk requests for an upload that does
# not exist (each answers 400 once its body was read), and the SFTP writes
# with no HTTP in front.
chunks_dropped() { post_chunks "$1" 00000000000000000000000000000000 400; }
# (prints its own seconds: the dial and the making of the bytes are not counted).
sftp_writes() { "$stage_bin" write "$1" "$remote/staged.bin" "$size_mb" 12 4; }

measure() { # command... -> seconds
  local t0 t1
  t0=$(now)
  "$@"
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.3f", b-a}'
}

printf '%-28s %12s %12s %8s   %s\n' case console_MB/s openssh_MB/s ratio "each round's ratio"
med() { printf '%s\n' "$@" | median; }
row() { # label "console seconds of each round" "OpenSSH seconds of each round"
  local -a c o
  read -ra c <<<"$2"
  read -ra o <<<"$3"
  local cm om each="" i
  cm=$(mbps "$bytes" "$(med "${c[@]}")")
  om=$(mbps "$bytes" "$(med "${o[@]}")")
  for i in "${!c[@]}"; do each+=" $(ratio "${o[i]}" "${c[i]}")"; done
  printf '%-28s %12s %12s %8.2f  %s\n' "$1" "$cm" "$om" "$(awk -v a="$cm" -v b="$om" 'BEGIN{print a/b}')" "$each"
}

bench_link() { # label port
  local r id cd="" od="" cu="" ou="" ch="" sw=""
  sftp_run "$2" "ls $remote" # records the host key
  for r in $(seq "$rounds"); do
    id=$(add_server "bench-$2-$r" password "$2")
    api -o /dev/null "http://127.0.0.1:$vp/api/sftp/$id/list?path=$remote"  # opens the session
    cd+=" $(measure console_download "$id")"
    od+=" $(measure sftp_run "$2" "get $remote/file.bin $work/got.bin")"
    rm -f "$work/got.bin"
    cu+=" $(measure console_upload "$id")"
    cmp -s "$work/file.bin" "$remote/up.bin" || { echo "upload through the console differs" >&2; exit 1; }
    rm -f "$remote/up.bin"
    ou+=" $(measure sftp_run "$2" "put $work/file.bin $remote/put.bin")"
    rm -f "$remote/put.bin"
    ch+=" $(measure chunks_dropped "$id")"
    sw+=" $(sftp_writes "$2")"
    rm -f "$remote/staged.bin"
  done
  row "download, $1" "$cd" "$od"
  row "upload, $1" "$cu" "$ou"
  row "  chunk POSTs only, $1" "$ch" "$ou"
  row "  SFTP writes only, $1" "$sw" "$ou"
}

bench_link loopback "$VARNOK_TEST_SSH_PORT"
((do_rtt)) && bench_link "20 ms RTT" "$dport"

# ---- a folder of 10,000 files ----
mkdir "$remote/many"
(cd "$remote/many" && seq -f 'file-%05g.txt' 1 10000 | xargs touch)
chown -R "$user:" "$remote/many"
id=$(add_server bench password)
api -o /dev/null "http://127.0.0.1:$vp/api/sftp/$id/list?path=$remote"
lc=$(measure api -o "$work/list.json" "http://127.0.0.1:$vp/api/sftp/$id/list?path=$remote/many")
n=$(python3 -c 'import json,sys;print(len(json.load(open(sys.argv[1]))["entries"]))' "$work/list.json")
lo=$(measure sftp_run "$VARNOK_TEST_SSH_PORT" "ls -l $remote/many")
printf '%-28s %12s %12s %8.2f   (%s entries; seconds, console/OpenSSH)\n' "list 10,000 files" "$lc" "$lo" \
  "$(awk -v a="$lc" -v b="$lo" 'BEGIN{print a/b}')" "$n"

printf 'console peak RSS: %s MiB\n' "$(awk '/VmHWM/ {printf "%.1f", $2/1024}' "/proc/$vpid/status")"
