# Docker on the test host: a real daemon (Debian's docker.io) inside the
# host's namespaces, an image made here from a static busybox, and a local
# registry to pull from. Sourced by scripts/test-host.
#
# Inside the host:
#   - dockerd runs with its data in $HOST_STATE/docker (vfs storage, no
#     bridge, no iptables rules, cgroups under varnok-test-docker-<offset>)
#     and its socket at $HOST_RUN/docker/docker.sock (group docker, mode 660);
#     every session has DOCKER_HOST pointing there, and `docker` is Debian's
#     client. $HOST_SUDO_USER is in the docker group, $HOST_PLAIN_USER is not
#     (its docker calls are refused as on a real server).
#   - The daemon reads the host's own /etc/docker/daemon.json (the host's
#     /etc is a copy-on-write overlay), so a restart applies registry mirrors
#     written there.
#   - A test may give the daemon further options, one per line, in the file
#     $HOST_RUN/docker/extra-flags (VARNOK_TEST_HOST_DOCKER_FLAGS), as a
#     unit's ExecStart carries them on a real server; the next start takes
#     them. Whoever writes it removes it and starts the daemon again.
#   - systemctl start|stop|restart|is-active|status docker drive this daemon;
#     every other systemctl call goes to the systemctl that was there before
#     (another extension's or the system's).
#   - The tests log in as $DOCKER_USER (VARNOK_TEST_HOST_DOCKER_USER), in the
#     docker group, whose sessions are not wrapped by the host's command log
#     (so that signals reach its commands). Unlike on a real server, the
#     docker group may also control the daemon and write /etc/docker, so that
#     tests need not log in as root (whose sessions start slowly here, with
#     this machine's own profile).
#   - Containers of the images print "varnok-test ready" and run until they
#     are stopped (a stop is immediate).
#   - A registry (Debian's docker-registry) on 127.0.0.1:5000 holds the test
#     image and a second image whose layer the daemon does not have, so that
#     pulling it prints progress; 127.0.0.1:5001 accepts connections and never
#     answers, so a pull from it hangs until it is stopped.
#
# Containers have no network (the daemon makes no bridge): tests run them
# with --network none or the default, which is the same here.
#
# The extension does nothing when dockerd is not installed.

docker_dir() { echo "$HOST_STATE/docker"; }
docker_run_dir() { echo "$HOST_RUN/docker"; }
docker_sock() { echo "$HOST_RUN/docker/docker.sock"; }
docker_cgroup() { echo "varnok-test-docker-$OFFSET"; }
docker_available() { [[ -x /usr/sbin/dockerd && -x /usr/bin/docker && -x /usr/bin/docker-registry && -x /bin/busybox ]]; }

DOCKER_USER=varnokdocker
DOCKER_PASSWORD=varnok-docker-pw
DOCKER_TEST_IMAGE=varnok-test/busybox:1
DOCKER_REGISTRY=127.0.0.1:5000
DOCKER_PULL_IMAGE=$DOCKER_REGISTRY/varnok-test/layered:1
DOCKER_HANG_IMAGE=127.0.0.1:5001/varnok-test/never:1
# The images' command: says it is up, then runs until stopped, ending at once
# on TERM (a shell as process 1 would otherwise ignore it and make every stop
# wait for the kill).
DOCKER_TEST_CMD='CMD ["sh", "-c", "trap \"exit 0\" TERM INT; echo varnok-test ready; while :; do sleep 1 & wait $!; done"]'

host_setup_docker() {
  docker_available || { log "docker: dockerd, docker-registry or busybox missing; no Docker on the host"; return 0; }
  local dir run
  dir=$(docker_dir)
  run=$(docker_run_dir)
  rm -rf "$dir"
  rm -rf "$run"
  install -d -m 700 "$dir" "$dir/data"
  install -d -m 755 "$run"
  # Short, for the daemon's and containerd's socket paths.
  install -d -m 700 "$run/exec"

  # The daemon as a service: what systemctl does for the docker unit.
  cat >"$HOST_LIBEXEC/docker-service" <<EOF
#!/bin/bash
# start | stop | restart | is-active | status of the test host's dockerd.
set -u
pidfile=$run/dockerd.pid
sock=$(docker_sock)
running() { [[ -r \$pidfile ]] && alive "\$(cat "\$pidfile" 2>/dev/null)"; }
# Root, or a member of the docker group through sudo (the test host lets its
# docker users manage the daemon, so that tests need not log in as root).
as_root() {
  [[ \$(id -u) -eq 0 ]] && return 0
  if id -nG | tr ' ' '\\n' | grep -qx docker; then
    exec sudo -n "\$0" "\$@"
  fi
  echo "Failed to \$1 docker.service: Access denied" >&2
  exit 4
}
# On a busy machine dockerd sometimes gives up waiting for the containerd it
# starts ("timeout waiting for containerd to start") and exits: try again.
start() {
  running && return 0
  local attempt
  for attempt in 1 2 3; do
    start_once && return 0
  done
  echo "Job for docker.service failed because the control process exited with error code." >&2
  tail -n 5 $dir/dockerd.log >&2
  return 1
}
start_once() {
  rm -f "\$sock"
  local extra=()
  if [[ -r $run/extra-flags ]]; then mapfile -t extra <$run/extra-flags; fi
  setsid /usr/sbin/dockerd --data-root $dir/data --exec-root $run/exec --pidfile "\$pidfile" \\
    -H "unix://\$sock" --group docker --storage-driver vfs --iptables=false --ip6tables=false \\
    --bridge=none --exec-opt native.cgroupdriver=cgroupfs --cgroup-parent /$(docker_cgroup) "\${extra[@]}" \\
    >>$dir/dockerd.log 2>&1 </dev/null &
  local pid=\$!
  for _ in \$(seq 300); do
    /usr/bin/docker -H "unix://\$sock" version >/dev/null 2>&1 && return 0
    alive \$pid || return 1
    sleep 0.1
  done
  kill -KILL \$pid 2>/dev/null
  return 1
}
# Whether the processes live (a killed one may stay a zombie for a while).
alive() {
  local p state
  for p in "\$@"; do
    state=\$(awk '{print \$3}' /proc/"\$p"/stat 2>/dev/null)
    [[ -n \$state && \$state != Z ]] && return 0
  done
  return 1
}
# dockerd lingers about 2 s after its orderly shutdown is complete, waiting
# for the containerd it runs: once the log says it is done, both are ended.
stop() {
  running || return 0
  local pid kids lines
  pid=\$(cat "\$pidfile")
  kids=\$(pgrep -P "\$pid")
  lines=\$(wc -l <$dir/dockerd.log)
  kill -TERM "\$pid" 2>/dev/null
  for _ in \$(seq 300); do
    alive "\$pid" || break
    if tail -n +"\$((lines + 1))" $dir/dockerd.log | grep -q 'Daemon shutdown complete'; then
      kill -KILL "\$pid" \$kids 2>/dev/null
    fi
    sleep 0.05
  done
  kill -KILL "\$pid" \$kids 2>/dev/null
  for _ in \$(seq 100); do
    alive "\$pid" \$kids || break
    sleep 0.05
  done
  rm -f "\$pidfile"
  return 0
}
case \${1:-} in
  start) as_root start; start ;;
  stop) as_root stop; stop ;;
  restart) as_root restart; stop && start ;;
  is-active)
    if running; then echo active; else echo inactive; exit 3; fi ;;
  status)
    if running; then
      printf '● docker.service - Docker Application Container Engine\n     Active: active (running)\n   Main PID: %s (dockerd)\n' "\$(cat "\$pidfile")"
    else
      printf '○ docker.service - Docker Application Container Engine\n     Active: inactive (dead)\n'
      exit 3
    fi ;;
  *) echo "usage: docker-service start|stop|restart|is-active|status" >&2; exit 2 ;;
esac
EOF
  chmod 755 "$HOST_LIBEXEC/docker-service"

  ln -sf /usr/bin/docker "$HOST_BIN/docker"
  host_session_env "export DOCKER_HOST=unix://$(docker_sock)"
  host_exec usermod -aG docker "$HOST_SUDO_USER"
  docker_user
  host_sudoers "%docker ALL=(root) NOPASSWD: $HOST_LIBEXEC/docker-service"
  # The host's /etc/docker (in its own /etc) is writable by the docker group.
  host_exec sh -c 'mkdir -p /etc/docker && chgrp docker /etc/docker && chmod 2775 /etc/docker'

  cat >"$dir/registry.yml" <<EOF
version: 0.1
log:
  level: error
storage:
  filesystem:
    rootdirectory: $dir/registry
  delete:
    enabled: true
http:
  addr: $DOCKER_REGISTRY
  secret: varnok-test-host
EOF
}

# The Docker tests' login: in the docker group, and without the host's
# command-logging ForceCommand, because sshd delivers no signal to a forced
# command, and the tests need a remote command that ends when the console
# signals it, as on an ordinary server. Its shell gets the host's PATH and
# DOCKER_HOST from its .bashrc (which bash reads for commands sent over SSH).
docker_user() {
  host_useradd "$DOCKER_USER" 2 -G docker
  host_exec sh -es "$DOCKER_USER" "$HOST_BIN" "$(docker_sock)" <<'EOF' || die "docker: could not make the docker login"
rc="/home/$1/.bashrc"
{ printf 'export PATH=%s:$PATH DOCKER_HOST=unix://%s\n' "$2" "$3"; cat "$rc" 2>/dev/null; } >"$rc.new"
mv "$rc.new" "$rc"
chown "$1:" "$rc"
EOF
  printf '%s:%s\n' "$DOCKER_USER" "$DOCKER_PASSWORD" | host_exec chpasswd
  local conf=$HOST_RUN/sshd/sshd_config
  sed -i "s/^AllowUsers .*/& $DOCKER_USER/" "$conf"
  # A Match block runs to the end of the file: later lines of other
  # extensions must be Match blocks of their own.
  printf 'Match User %s\n    ForceCommand none\n' "$DOCKER_USER" >>"$conf"
}

# After every extension's set-up: route the docker unit of systemctl to the
# daemon above and pass everything else to the systemctl that was there.
docker_wrap_systemctl() {
  local next=/usr/bin/systemctl
  if [[ -e $HOST_BIN/systemctl ]]; then
    mv -f "$HOST_BIN/systemctl" "$HOST_LIBEXEC/systemctl.before-docker"
    next=$HOST_LIBEXEC/systemctl.before-docker
  fi
  cat >"$HOST_BIN/systemctl" <<EOF
#!/bin/bash
# The docker unit is the test host's own daemon; every other call goes on.
args=()
for a in "\$@"; do [[ \$a == -* ]] || args+=("\$a"); done
if ((\${#args[@]} == 2)) && [[ \${args[1]} == docker || \${args[1]} == docker.service ]]; then
  case \${args[0]} in
    start | stop | restart | is-active | status) exec $HOST_LIBEXEC/docker-service "\${args[0]}" ;;
  esac
fi
exec $next "\$@"
EOF
  chmod 755 "$HOST_BIN/systemctl"
}

# An image of a root with the static busybox, as a tar on standard output;
# extra files (name=size in KiB of random bytes) make its layer differ.
docker_rootfs_tar() {
  local root
  root=$(mktemp -d "$(docker_dir)/rootfs.XXXXXX")
  mkdir -p "$root/bin" "$root/etc" "$root/tmp" "$root/data"
  cp /bin/busybox "$root/bin/busybox"
  local a
  for a in $(/bin/busybox --list); do [[ $a == busybox ]] || ln -s busybox "$root/bin/$a"; done
  printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
  for a in "$@"; do head -c "$((${a#*=} * 1024))" /dev/urandom >"$root/${a%%=*}"; done
  tar -C "$root" -c .
  rm -rf "$root"
}

# Debian's docker client on the host's daemon, as root inside the host.
docker_cli() { host_exec /usr/bin/docker -H "unix://$(docker_sock)" "$@"; }

host_start_docker() {
  docker_available || return 0
  docker_wrap_systemctl
  local dir
  dir=$(docker_dir)
  host_exec "$HOST_LIBEXEC/docker-service" start || die "docker: the daemon did not start; see $dir/dockerd.log"
  host_bg docker-registry /usr/bin/docker-registry serve "$dir/registry.yml"
  host_bg docker-hang ncat -lk --recv-only 127.0.0.1 5001

  docker_rootfs_tar | docker_cli import -c "$DOCKER_TEST_CMD" - "$DOCKER_TEST_IMAGE" >/dev/null ||
    die "docker: import failed"
  docker_rootfs_tar payload=2048 | docker_cli import -c "$DOCKER_TEST_CMD" - "$DOCKER_PULL_IMAGE" >/dev/null ||
    die "docker: import failed"
  for _ in $(seq 100); do
    host_exec bash -c "exec 3<>/dev/tcp/${DOCKER_REGISTRY/:/\/}" 2>/dev/null && break
    sleep 0.1
  done
  docker_cli push "$DOCKER_PULL_IMAGE" >/dev/null || die "docker: push to the local registry failed"
  # Gone from the daemon, so that pulling it downloads its layer again.
  docker_cli rmi "$DOCKER_PULL_IMAGE" >/dev/null || die "docker: could not remove the pushed image"
}

host_stop_docker() {
  [[ -x $HOST_LIBEXEC/docker-service ]] || return 0
  if ns_up; then
    # Containers first, so that the daemon's stop has nothing to wait for.
    local ids
    ids=$(docker_cli ps -aq 2>/dev/null || true)
    # shellcheck disable=SC2086
    [[ -z $ids ]] || docker_cli rm -f $ids >/dev/null 2>&1 || true
    host_exec "$HOST_LIBEXEC/docker-service" stop || true
  fi
  # The daemon's cgroups (one per controller) and whatever it left in them.
  local cg
  for cg in /sys/fs/cgroup/*/"$(docker_cgroup)" /sys/fs/cgroup/"$(docker_cgroup)"; do
    [[ -d $cg ]] || continue
    find "$cg" -depth -mindepth 1 -type d -exec rmdir {} + 2>/dev/null || true
    rmdir "$cg" 2>/dev/null || true
  done
  rm -rf "$(docker_dir)" 2>/dev/null || true
  return 0
}

host_env_docker() {
  docker_available || return 0
  cat <<EOF
export VARNOK_TEST_HOST_DOCKER_SOCK=$(docker_sock)
export VARNOK_TEST_HOST_DOCKER_FLAGS=$(docker_run_dir)/extra-flags
export VARNOK_TEST_HOST_DOCKER_USER=$DOCKER_USER
export VARNOK_TEST_HOST_DOCKER_PASSWORD=$DOCKER_PASSWORD
export VARNOK_TEST_HOST_DOCKER_IMAGE=$DOCKER_TEST_IMAGE
export VARNOK_TEST_HOST_DOCKER_PULL_IMAGE=$DOCKER_PULL_IMAGE
export VARNOK_TEST_HOST_DOCKER_HANG_IMAGE=$DOCKER_HANG_IMAGE
EOF
}
