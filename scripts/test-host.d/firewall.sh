# The firewall of the test host: the real ufw, iptables and ip6tables inside
# the host's own network namespace (ufw keeps its state in the host's
# copy-on-write /etc), and a stand-in for firewall-cmd, since firewalld needs
# a system D-Bus that this machine does not run. Sourced by scripts/test-host.
#
# Logins, each finding one firewall tool with "command -v", also with the
# sbin folders on PATH (password $VARNOK_TEST_HOST_FW_PASSWORD or the host's
# key):
#   varnokfwufw              uid 0; finds ufw, iptables and ip6tables (ufw wins, as on
#                            a host with both); root finds them too
#   varnokfwufw36            uid 0; as varnokfwufw, but its ufw answers a prepend as
#                            ufw 0.36 (Ubuntu 20.04) does: "ERROR: Invalid position '1'"
#                            when the address's family holds no rule yet; the same
#                            rules and chains as the real ufw otherwise
#   varnokfwipt              uid 0; finds iptables and ip6tables only
#   varnokfwd                uid 0; finds the firewall-cmd stand-in only, and an
#                            apt-get that records its arguments to the stand-in's
#                            file "installs" instead of installing anything
# The host's users without root ($VARNOK_TEST_HOST_PLAIN_USER, ...) find ufw in
# sbin and lack the rights to use it. varnokfwipt and varnokfwd have a login
# shell of their own: bash in a mount namespace of its own whose /usr/sbin
# (where /sbin points) holds only the login's tools, so that the host's
# other tools stay hidden from them.
# For the uid-0 logins, systemctl start|stop|is-active of the units iptables and
# firewalld behave as on Debian (no iptables unit) and as firewalld's (the
# stand-in's service), every other systemctl call goes on down the PATH.
#
# The firewall-cmd stand-in speaks firewalld 1.3's documented command line for
# what the console uses (--state, --reload, --list-ports, --add-port,
# --remove-port, --list-rich-rules, --add-rich-rule, --remove-rich-rule,
# --query-rich-rule, each with or without --permanent) with its outputs,
# warnings, errors and exit codes (252 while stopped). It keeps the permanent
# and runtime configuration in $VARNOK_TEST_HOST_FW_FIREWALLD_STATE and logs
# every call, one line of arguments each, to its file "calls".
#
#   test-host firewall-reset   ufw disabled and reset, the filter table of both
#                              families emptied with policies ACCEPT, the stand-in
#                              emptied and running, the IPv6 filter usable again
#   test-host firewall-ipv6 off|on
#                              off: $FW_IPTABLES_USER's ip6tables fails as on a kernel
#                              without IPv6 filtering ("can't initialize ip6tables
#                              table", exit 3); on: the real ip6tables again
#   test-host firewall-probe PORT
#                              from outside the host (see below): "open" when a TCP
#                              connection to the host's PORT is taken, "refused" when
#                              the host answers that nothing listens, "filtered" when
#                              nothing answers within 2 s (a firewall drops it)
#
# The host from outside: every other way in reaches the host's sshd through
# the host's own loopback, which ufw, firewalld and the usual iptables rules
# always let through, so a start that opened the wrong port would cut nothing
# off there. One more way in comes as from another machine: a network
# namespace of its own (varnok-host-<offset>-out, nothing else in it) joined
# to the host's by a veth pair with link-local addresses ($FW_OUTSIDE_ADDR on
# the host's end, where sshd listens too), and the loopback port
# $VARNOK_TEST_HOST_FW_OUTSIDE_PORT (the host's port + 1) forwarded there.
# A login dialled on it is seen by the host's sshd arriving on
# $FW_OUTSIDE_ADDR port 22 (its $SSH_CONNECTION), as behind a port forward, and
# the host's firewall filters it like any traffic from outside.

fw_dir() { echo "$HOST_RUN/firewall"; }
FW_OUTSIDE_NETNS=$HOST_NETNS-out
FW_OUTSIDE_PORT=$((HOST_PORT + 1))
FW_OUTSIDE_ADDR=169.254.22.1
FW_OUTSIDE_PEER=169.254.22.2
FW_OUTSIDE_SOCK=$HOST_RUN/fw-outside.sock
FW_UFW_USER=varnokfwufw
FW_UFW036_USER=varnokfwufw36
FW_IPTABLES_USER=varnokfwipt
FW_FIREWALLD_USER=varnokfwd
FW_PASSWORD=varnok-fw-pw

fw_write_standins() {
  local dir
  dir=$(fw_dir)
  install -d -m 755 "$dir" "$dir/ufw-bin" "$dir/ufw036-bin" "$dir/iptables-bin" "$dir/firewalld-bin"
  install -d -m 700 "$dir/firewalld-state" "$dir/sbin-real"
  local t
  for t in iptables ip6tables; do
    ln -sf "/usr/sbin/$t" "$dir/ufw-bin/$t"
    ln -sf "/usr/sbin/$t" "$dir/ufw036-bin/$t"
  done
  ln -sf /usr/sbin/iptables "$dir/iptables-bin/iptables"
  cat >"$dir/iptables-bin/ip6tables" <<EOF
#!/bin/bash
# ip6tables; while $dir/no-ipv6 exists, as on a kernel without IPv6
# filtering (scripts/test-host.d/firewall.sh).
if [[ -e $dir/no-ipv6 ]]; then
  echo "ip6tables v1.8.9 (legacy): can't initialize ip6tables table \\\`filter': Table does not exist (do you need to insmod?)" >&2
  echo "Perhaps ip6tables or your kernel needs to be upgraded." >&2
  exit 3
fi
exec /usr/sbin/ip6tables "\$@"
EOF
  ln -sf /usr/sbin/ufw "$dir/ufw-bin/ufw"

  # ufw 0.36 sets a prepended rule's position to 1 even in a family without
  # rules, and then refuses that position; later versions add the rule.
  cat >"$dir/ufw036-bin/ufw" <<'EOF'
#!/bin/bash
# ufw as 0.36 answers a prepend (scripts/test-host.d/firewall.sh).
if [[ ${1:-} == prepend ]]; then
  rules=/etc/ufw/user.rules
  for a in "$@"; do [[ $a == *:* ]] && rules=/etc/ufw/user6.rules; done
  if ! grep -q '^### tuple ###' "$rules" 2>/dev/null; then
    echo "ERROR: Invalid position '1'" >&2
    exit 1
  fi
fi
exec /usr/sbin/ufw "$@"
EOF

  cat >"$dir/login-shell" <<EOF
#!/bin/bash
# The login shell of $FW_IPTABLES_USER and $FW_FIREWALLD_USER (scripts/test-host.d/firewall.sh).
dir=$dir
EOF
  cat >>"$dir/login-shell" <<'EOF'
case ${VARNOK_FW_SBIN:-} in
  "")
    export VARNOK_FW_SBIN=new
    exec unshare --mount --propagation private "$0" "$@"
    ;;
  new)
    # The real folder stays reachable under $dir/sbin-real for the tools kept.
    case $USER in
      varnokfwipt) keep="iptables ip6tables" ;;
      *) keep="" ;;
    esac
    declare -A target=()
    for t in $keep; do target[$t]=$(readlink -f "/usr/sbin/$t"); done
    mount --bind /usr/sbin "$dir/sbin-real" &&
      mount -t tmpfs -o mode=755 varnok-fw-sbin /usr/sbin || exit 1
    for t in $keep; do ln -s "$dir/sbin-real/${target[$t]#/usr/sbin/}" "/usr/sbin/$t"; done
    export VARNOK_FW_SBIN=done
    ;;
esac
exec /bin/bash "$@"
EOF

  cat >"$dir/iptables-bin/systemctl" <<'EOF'
#!/bin/bash
# Debian has no iptables unit; everything else goes to the next systemctl.
if [[ $2 == iptables || $2 == iptables.service ]]; then
  case $1 in
    is-active) echo inactive; exit 3 ;;
    start) echo "Failed to start iptables.service: Unit iptables.service not found." >&2; exit 5 ;;
    stop) echo "Failed to stop iptables.service: Unit iptables.service not loaded." >&2; exit 5 ;;
  esac
fi
PATH=${PATH#*:} exec systemctl "$@"
EOF

  cat >"$dir/firewalld-bin/systemctl" <<EOF
#!/bin/bash
# The stand-in's service; everything else goes to the next systemctl.
state=$dir/firewalld-state
if [[ \$2 == firewalld || \$2 == firewalld.service ]]; then
  case \$1 in
    is-active) if [[ -e \$state/running ]]; then echo active; exit 0; fi; echo inactive; exit 3 ;;
    start) touch "\$state/running"; cp "\$state/permanent.ports" "\$state/runtime.ports"
           cp "\$state/permanent.rich" "\$state/runtime.rich"; exit 0 ;;
    stop) rm -f "\$state/running"; exit 0 ;;
  esac
fi
PATH=\${PATH#*:} exec systemctl "\$@"
EOF

  cat >"$dir/firewalld-bin/firewall-cmd" <<EOF
#!/bin/bash
# A stand-in for firewalld 1.3's firewall-cmd (see scripts/test-host.d/firewall.sh).
state=$dir/firewalld-state
exec 9>>"\$state/lock"
flock 9
printf '%s\n' "\$*" >>"\$state/calls"
EOF
  cat >>"$dir/firewalld-bin/firewall-cmd" <<'EOF'
die() { echo "$2" >&2; exit "$1"; }
running() { [[ -e $state/running ]]; }

permanent=0
actions=()
for a in "$@"; do
  case $a in
    --permanent) permanent=1 ;;
    --state | --reload | --list-ports | --list-rich-rules | --add-port=* | --remove-port=* | \
      --add-rich-rule=* | --remove-rich-rule=* | --query-rich-rule=*) actions+=("$a") ;;
    *) die 2 "firewall-cmd: error: unrecognized arguments: $a" ;;
  esac
done
((${#actions[@]})) || die 2 "usage: see firewall-cmd(1)"

if [[ ${actions[0]} == --state ]]; then
  running || die 252 "not running"
  echo running
  exit 0
fi
running || die 252 "FirewallD is not running"

if ((permanent)); then ports=$state/permanent.ports rich=$state/permanent.rich; else
  ports=$state/runtime.ports rich=$state/runtime.rich; fi

valid_port() { # "80/tcp" or "8000-8080/udp"
  [[ $1 =~ ^([0-9]+)(-([0-9]+))?/(tcp|udp|sctp|dccp)$ ]] || return 1
  local s=${BASH_REMATCH[1]} e=${BASH_REMATCH[3]:-${BASH_REMATCH[1]}}
  ((10#$s >= 1 && 10#$e <= 65535 && 10#$s <= 10#$e))
}

# rule family="ipv4" source address="203.0.113.7" reject|drop
valid_rule() {
  local re='^rule family="(ipv4|ipv6)" source address="([^"]*)" (reject|drop)$'
  [[ $1 =~ $re ]] || die 111 "Error: INVALID_RULE: $1"
  local family=${BASH_REMATCH[1]} addr=${BASH_REMATCH[2]}
  if [[ $family == ipv4 ]]; then
    [[ $addr =~ ^[0-9]{1,3}(\.[0-9]{1,3}){3}(/[0-9]{1,2})?$ ]] || die 105 "Error: INVALID_ADDR: $addr"
  else
    [[ $addr == *:* && $addr =~ ^[0-9A-Fa-f:]+(/[0-9]{1,3})?$ ]] || die 105 "Error: INVALID_ADDR: $addr"
  fi
}

has_line() { [[ -f $2 ]] && grep -Fxq -- "$1" "$2"; }
drop_line() { grep -Fxv -- "$1" "$2" >"$2.new" || true; mv "$2.new" "$2"; }

# Checks come first: a refused call changes nothing.
for a in "${actions[@]}"; do
  case $a in
    --add-port=* | --remove-port=*) valid_port "${a#*=}" || die 102 "Error: INVALID_PORT: ${a#*=}" ;;
    --add-rich-rule=* | --remove-rich-rule=* | --query-rich-rule=*) valid_rule "${a#*=}" ;;
  esac
done

for a in "${actions[@]}"; do
  v=${a#*=}
  case $a in
    --reload)
      cp "$state/permanent.ports" "$state/runtime.ports"
      cp "$state/permanent.rich" "$state/runtime.rich"
      echo success ;;
    --list-ports) tr '\n' ' ' <"$ports" | sed 's/ $//'; echo; exit 0 ;;
    --list-rich-rules) cat "$rich"; exit 0 ;;
    --query-rich-rule=*) if has_line "$v" "$rich"; then echo yes; exit 0; fi; echo no; exit 1 ;;
    --add-port=*)
      if has_line "$v" "$ports"; then echo "Warning: ALREADY_ENABLED: ${v/\//:}" >&2; else echo "$v" >>"$ports"; fi ;;
    --remove-port=*)
      if has_line "$v" "$ports"; then drop_line "$v" "$ports"; else echo "Warning: NOT_ENABLED: ${v/\//:}" >&2; fi ;;
    --add-rich-rule=*)
      if has_line "$v" "$rich"; then echo "Warning: ALREADY_ENABLED: $v" >&2; else echo "$v" >>"$rich"; fi ;;
    --remove-rich-rule=*)
      if has_line "$v" "$rich"; then drop_line "$v" "$rich"; else echo "Warning: NOT_ENABLED: $v" >&2; fi ;;
  esac
done
[[ ${actions[-1]} == --reload ]] || echo success
EOF
  # The installer's package manager is recorded, never run.
  cat >"$dir/firewalld-bin/apt-get" <<EOF
#!/bin/bash
printf '%s\n' "apt-get \$*" >>"$dir/firewalld-state/installs"
echo "Reading package lists... Done"
EOF
  chmod 755 "$dir/ufw036-bin/ufw" "$dir/iptables-bin/ip6tables" "$dir/iptables-bin/systemctl" "$dir/firewalld-bin/systemctl" "$dir/firewalld-bin/firewall-cmd" \
    "$dir/firewalld-bin/apt-get" "$dir/login-shell"
}

fw_reset_standin() {
  local state
  state=$(fw_dir)/firewalld-state
  : >"$state/permanent.ports"
  : >"$state/runtime.ports"
  : >"$state/permanent.rich"
  : >"$state/runtime.rich"
  : >"$state/calls"
  : >"$state/installs"
  touch "$state/running"
}

host_setup_firewall() {
  # A host without them would leave every firewall test skipped while the
  # run passes: the start fails instead.
  if ! command -v iptables >/dev/null || ! command -v ufw >/dev/null; then
    die "firewall: iptables or ufw missing (run scripts/bootstrap)"
  fi
  fw_write_standins
  fw_reset_standin
  local rc=0
  host_exec sh -es "$FW_IPTABLES_USER" "$FW_FIREWALLD_USER" "$FW_UFW_USER" "$(fw_dir)/login-shell" "$FW_UFW036_USER" <<'EOF' || rc=$?
for u in "$1" "$2" "$3" "$5"; do
  id "$u" >/dev/null 2>&1 || useradd -o -u 0 -g 0 -m -d "/home/$u" -s /bin/bash "$u" 2>/dev/null
done
usermod -s "$4" "$1" && usermod -s "$4" "$2"
EOF
  ((rc == 0)) || die "firewall: could not make the firewall logins"
  printf '%s:%s\n' "$FW_UFW_USER" "$FW_PASSWORD" "$FW_IPTABLES_USER" "$FW_PASSWORD" "$FW_FIREWALLD_USER" "$FW_PASSWORD" \
    "$FW_UFW036_USER" "$FW_PASSWORD" |
    host_exec chpasswd
  # The host's sshd lets in only the users it names: add these.
  local conf
  for conf in "$HOST_RUN/sshd/sshd_config" "$HOST_STATE/sshd/sshd_config"; do
    [[ -f $conf ]] || continue
    sed -i "s/^AllowUsers .*/& $FW_UFW_USER $FW_UFW036_USER $FW_IPTABLES_USER $FW_FIREWALLD_USER/" "$conf"
    break
  done
  fw_outside_link
  local dir tail
  dir=$(fw_dir)
  tail="$HOST_BIN:/usr/local/bin:/usr/bin:/bin"
  host_session_env "case \$LOGNAME in $FW_UFW_USER) PATH=$dir/ufw-bin:$tail ;; $FW_UFW036_USER) PATH=$dir/ufw036-bin:$tail ;; $FW_IPTABLES_USER) PATH=$dir/iptables-bin:$tail ;; $FW_FIREWALLD_USER) PATH=$dir/firewalld-bin:$tail ;; esac"
}

# The outside namespace and its link to the host, before sshd starts, so
# that sshd listens on the host's end too.
fw_outside_link() {
  ip netns del "$FW_OUTSIDE_NETNS" 2>/dev/null || true
  ip netns add "$FW_OUTSIDE_NETNS"
  ip netns exec "$FW_OUTSIDE_NETNS" ip link set lo up
  # Named from this side: the host's mount namespace does not see the new name.
  ip -n "$FW_OUTSIDE_NETNS" link add fw-out type veth peer name fw-in netns "$HOST_NETNS"
  # IPv4 only: no router solicitations or address checks on the link.
  host_exec sysctl -qw net.ipv6.conf.fw-in.disable_ipv6=1
  ip netns exec "$FW_OUTSIDE_NETNS" sysctl -qw net.ipv6.conf.fw-out.disable_ipv6=1
  host_exec ip addr add "$FW_OUTSIDE_ADDR/30" dev fw-in
  host_exec ip link set fw-in up
  ip netns exec "$FW_OUTSIDE_NETNS" ip addr add "$FW_OUTSIDE_PEER/30" dev fw-out
  ip netns exec "$FW_OUTSIDE_NETNS" ip link set fw-out up
  # Beside the first, ahead of any Match block another extension added.
  sed -i "0,/^ListenAddress /s//ListenAddress $FW_OUTSIDE_ADDR\n&/" "$HOST_RUN/sshd/sshd_config"
}

# The way in from outside is on the offset's own port, as the host's port
# is (scripts/run-tests chooses an offset whose ports are all free): when
# another program holds it, or the forward cannot take it, the start fails
# and says so, rather than leave the tests "from outside" skipped.
host_start_firewall() {
  [[ -e /run/netns/$FW_OUTSIDE_NETNS ]] || die "firewall: the namespace of the way in from outside is missing"
  # Taken: the start fails as for the host's own port, so that a run that
  # chose the offset itself moves to the next free one.
  if port_open "$FW_OUTSIDE_PORT"; then
    log "firewall: port $FW_OUTSIDE_PORT (the host's way in from outside, its port + 1) is taken by another program"
    port_taken "$FW_OUTSIDE_PORT"
  fi
  setsid ip netns exec "$FW_OUTSIDE_NETNS" socat "UNIX-LISTEN:$FW_OUTSIDE_SOCK,fork,unlink-early,mode=600" \
    "TCP:$FW_OUTSIDE_ADDR:22" >>"$HOST_STATE/fw-outside-in.log" 2>&1 </dev/null &
  record_pid "$HOST_STATE/fw-outside-in.bgpid" $!
  setsid socat "TCP-LISTEN:$FW_OUTSIDE_PORT,bind=127.0.0.1,fork,reuseaddr" "UNIX-CONNECT:$FW_OUTSIDE_SOCK" \
    >>"$HOST_STATE/fw-outside-out.log" 2>&1 </dev/null &
  record_pid "$HOST_STATE/fw-outside-out.bgpid" $!
  # Watched by its pid: a forward that lost the port to another program
  # between the look and its listen ends, and an SSH server of that program
  # must not be taken for the host's.
  local up=0
  ssh_banner_up "$FW_OUTSIDE_PORT" "$HOST_STATE/fw-outside-out.bgpid" || up=$?
  ((up != 2)) || die "firewall: the forward could not listen on port $FW_OUTSIDE_PORT; see $HOST_STATE/fw-outside-out.log"
  ((up == 0)) || die "firewall: the host did not answer on port $FW_OUTSIDE_PORT from outside"
}

host_cmd_firewall_probe() {
  local port=${1:-} rc=0
  [[ $port =~ ^[0-9]+$ ]] || die "usage: test-host firewall-probe PORT"
  [[ -e /run/netns/$FW_OUTSIDE_NETNS ]] || die "the host has no way in from outside"
  ip netns exec "$FW_OUTSIDE_NETNS" timeout 2 bash -c 'exec 3<>"/dev/tcp/$1/$2"' probe "$FW_OUTSIDE_ADDR" "$port" \
    2>/dev/null || rc=$?
  case $rc in
    0) echo open ;;
    124) echo filtered ;;
    *) echo refused ;;
  esac
}

host_cmd_firewall_reset() {
  # Disabled first, so that ufw takes its chains down itself; then whatever a
  # test left in the host's filter table goes too.
  host_exec sh -c 'ufw --force disable >/dev/null; ufw --force reset >/dev/null; rm -f /etc/ufw/*.rules.[0-9]*
    for t in iptables ip6tables; do
      for c in INPUT FORWARD OUTPUT; do $t -P $c ACCEPT; done
      $t -F; $t -X
    done'
  fw_reset_standin
  rm -f "$(fw_dir)/no-ipv6"
}

host_cmd_firewall_ipv6() {
  case ${1:-} in
    off) touch "$(fw_dir)/no-ipv6" ;;
    on) rm -f "$(fw_dir)/no-ipv6" ;;
    *) die "usage: test-host firewall-ipv6 off|on" ;;
  esac
}

host_env_firewall() {
  [[ -d $(fw_dir) ]] || return 0
  cat <<EOF
export VARNOK_TEST_HOST_FW_UFW_USER=$FW_UFW_USER
export VARNOK_TEST_HOST_FW_UFW036_USER=$FW_UFW036_USER
export VARNOK_TEST_HOST_FW_IPTABLES_USER=$FW_IPTABLES_USER
export VARNOK_TEST_HOST_FW_FIREWALLD_USER=$FW_FIREWALLD_USER
export VARNOK_TEST_HOST_FW_PASSWORD=$FW_PASSWORD
export VARNOK_TEST_HOST_FW_FIREWALLD_STATE=$(fw_dir)/firewalld-state
EOF
  cat <<EOF
export VARNOK_TEST_HOST_FW_OUTSIDE_PORT=$FW_OUTSIDE_PORT
export VARNOK_TEST_HOST_FW_OUTSIDE_ADDR=$FW_OUTSIDE_ADDR
EOF
}

host_stop_firewall() {
  stop_one "$HOST_STATE/fw-outside-out.bgpid"
  stop_one "$HOST_STATE/fw-outside-in.bgpid"
  if [[ -e /run/netns/$FW_OUTSIDE_NETNS ]]; then
    local pids
    pids=$(ip netns pids "$FW_OUTSIDE_NETNS" 2>/dev/null | tr '\n' ' ' || true)
    # shellcheck disable=SC2086
    [[ -z ${pids// /} ]] || kill -KILL $pids 2>/dev/null || true
    ip netns del "$FW_OUTSIDE_NETNS" 2>/dev/null || true
  fi
  rm -f "$FW_OUTSIDE_SOCK"
  rm -rf "$(fw_dir)"
}
