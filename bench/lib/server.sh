# Sourced by the benchmark scripts: small figures helpers, the built server
# on a free loopback port, set up and logged in, and stored servers on the
# test sshd of scripts/test-peers.

freeport() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

# delay_line TARGET-PORT MS: a delay line of MS each way (bench/sftp_delay.py,
# in user space: this kernel has no netem qdisc) in front of the loopback
# port, once it listens; sets dport (its port) and dpid (its process).
delay_line() {
  dport=$(freeport)
  python3 "$(dirname "${BASH_SOURCE[0]}")/../sftp_delay.py" "$dport" "$1" "$2" &
  dpid=$!
  for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$dport") 2>/dev/null && break; sleep 0.1; done
}

# ratio REFERENCE OURS: the reference's figure over ours, two decimals.
ratio() { awk -v r="$1" -v o="$2" 'BEGIN { printf "%.2f", r / o }'; }

# median [DECIMALS]: the median of the numbers on standard input (3 decimals
# unless told).
median() {
  sort -n | awk -v d="${1:-3}" '{v[NR]=$1} END{printf "%.*f\n", d, (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'
}

# start_server BINARY WORKDIR: starts the server with its database and log
# in WORKDIR, sets the administrator's password and sets vp (its port), vpid
# and cookie (the administrator's session).
start_server() {
  vp=$(freeport)
  "$1" -addr "127.0.0.1:$vp" -db "$2/v.db" >"$2/server.log" 2>&1 &
  vpid=$!
  for _ in $(seq 100); do curl -s "http://127.0.0.1:$vp/api/setup/status" >/dev/null && break; sleep 0.1; done
  cookie=$(curl -s -i -X POST -d '{"password":"bench-pw"}' "http://127.0.0.1:$vp/api/setup" | tr -d '\r' |
    sed -n 's/^Set-Cookie: \(varnok_session=[^;]*\).*/\1/p')
  [[ -n $cookie ]] || { echo "$(basename "$0"): the server gave no session cookie (see $2/server.log)" >&2; exit 1; }
}

# add_server NAME [password|key] [PORT]: stores a server on the test sshd
# (the peers' port unless told) logging in with the peers' password or their
# ed25519 key; prints its id.
add_server() {
  jq -n --arg name "$1" --arg host "$VARNOK_TEST_SSH_HOST" --argjson port "${3:-$VARNOK_TEST_SSH_PORT}" \
    --arg user "$VARNOK_TEST_SSH_USER" --arg pw "$VARNOK_TEST_SSH_PASSWORD" \
    --rawfile key "$VARNOK_TEST_KEY_DIR/id_ed25519" --arg auth "${2:-password}" \
    '{name: $name, host: $host, port: $port, username: $user, auth_type: $auth}
     + (if $auth == "key" then {key: $key} else {password: $pw} end)' |
    curl -s -H "Cookie: $cookie" -H 'Content-Type: application/json' -X POST -d @- "http://127.0.0.1:$vp/api/servers" |
    jq -er .id
}
