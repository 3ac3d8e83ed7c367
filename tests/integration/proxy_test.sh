#!/usr/bin/env bash
# The built executable behind a real nginx on loopback, as the README shows
# it: with the browser's Host handed on, a page's POST and WebSocket pass;
# with nginx's default Host (the upstream's address), both are refused, and
# the refusal names the origin and the host that did not match.
set -u
bin=$1
dir=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$dir"' EXIT
fail=0
check() {  # name, expected, actual
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1"; echo "     want: $2"; echo "     got:  $3"; fail=1; fi
}
port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
waitfor() {  # url
  for _ in $(seq 100); do curl -s -o /dev/null "$1" && return 0; sleep 0.1; done
  echo "FAIL $1 never answered"; exit 1
}
if ! command -v nginx >/dev/null; then
  echo "FAIL nginx is missing (scripts/bootstrap installs nginx-light)"; exit 1
fi

vp=$(port)
"$bin" -addr "127.0.0.1:$vp" -db "$dir/varnok.db" >"$dir/varnok.out" 2>&1 &
pids+=($!)
waitfor "http://127.0.0.1:$vp/api/setup/status"
curl -s -o /dev/null -X POST -d '{"password":"secret"}' "http://127.0.0.1:$vp/api/setup"

passing=$(port) rewriting=$(port)
mkdir -p "$dir/nginx"
cat >"$dir/nginx/nginx.conf" <<NGX
worker_processes 1;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $dir/nginx/body;
  proxy_temp_path $dir/nginx/proxy;
  fastcgi_temp_path $dir/nginx/fastcgi;
  uwsgi_temp_path $dir/nginx/uwsgi;
  scgi_temp_path $dir/nginx/scgi;
  map \$http_upgrade \$connection_upgrade { default upgrade; '' close; }
  # As the README shows it.
  server {
    listen 127.0.0.1:$passing;
    location / {
      proxy_pass http://127.0.0.1:$vp;
      proxy_http_version 1.1;
      proxy_set_header Host \$http_host;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection \$connection_upgrade;
      proxy_buffering off;
      proxy_read_timeout 1d;
    }
  }
  # The same without the Host line: nginx sends the upstream's address.
  server {
    listen 127.0.0.1:$rewriting;
    location / {
      proxy_pass http://127.0.0.1:$vp;
      proxy_http_version 1.1;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection \$connection_upgrade;
    }
  }
}
NGX
nginx -p "$dir/nginx" -e "$dir/nginx/error.log" -c "$dir/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
waitfor "http://127.0.0.1:$passing/api/setup/status"
waitfor "http://127.0.0.1:$rewriting/api/setup/status"

# What a browser on the proxy's address sends: its own Origin.
login() {  # proxy port -> "status body"
  curl -s -c "$dir/cookies.$1" -w ' %{http_code}' -X POST -H "Origin: http://127.0.0.1:$1" \
    -H 'Sec-Fetch-Site: same-origin' -d '{"password":"secret"}' "http://127.0.0.1:$1/api/login"
}
# A WebSocket handshake on the assistant's command socket, which upgrades
# before anything else: the status line's code.
upgrade() {  # proxy port, cookie jar port -> status
  curl -s -o /dev/null -m 5 -w '%{http_code}' -b "$dir/cookies.$2" --http1.1 \
    -H "Origin: http://127.0.0.1:$1" -H 'Connection: Upgrade' -H 'Upgrade: websocket' \
    -H 'Sec-WebSocket-Version: 13' -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' \
    "http://127.0.0.1:$1/ws/ai/exec"
}

check "Host handed on: the login passes" '{"ok":true}
 200' "$(login "$passing")"
check "Host handed on: the socket upgrades" "101" "$(upgrade "$passing" "$passing")"
check "Host rewritten: the login is refused, naming both sides" \
  "{\"error\":\"请求来源不被允许: Origin http://127.0.0.1:$rewriting 与 Host 127.0.0.1:$vp 不一致\"}
 403" "$(login "$rewriting")"
check "Host rewritten: the socket is refused" "403" "$(upgrade "$rewriting" "$passing")"
# Without an Origin (curl, scripts) neither proxy stands in the way.
check "no Origin through the rewriting proxy" "200" \
  "$(curl -s -o /dev/null -w '%{http_code}' -X POST -d '{"password":"secret"}' "http://127.0.0.1:$rewriting/api/login")"
exit $fail
