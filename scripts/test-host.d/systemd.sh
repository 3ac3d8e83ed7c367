# Services, the crontab and the login logs of the test host. Sourced by
# scripts/test-host.
#
# PID 1 of this machine is not systemd, so systemctl and journalctl are small
# stand-ins on the sessions' PATH that speak systemd 252's command lines and
# print its formats for what the console uses:
#   systemctl list-units --type=service --all --no-legend --plain
#   systemctl show -p Id -p UnitFileState [--] UNIT...
#   systemctl is-enabled UNIT...          (stops at the first unknown unit, as 252 does)
#   systemctl is-active UNIT
#   systemctl start|stop|restart|reload|enable|disable UNIT   (root only, as without polkit)
#   systemctl status [--no-pager] [--lines=N] UNIT            (exit 0 active, 3 inactive, 4 unknown)
#   systemctl daemon-reload
#   journalctl --no-pager -u UNIT -n N                        (the unit's own journal)
#   journalctl ... -o short-iso [-r] -u ssh ... _COMM=sshd ... [--since '@N'] [--until '@N']
#                                                             (the SSH daemon's journal)
# The units (a handful of a Debian host's, one of them an instance whose
# name carries systemd's backslash escapes, one failed, one not found) live
# in $VARNOK_TEST_HOST_SYSTEMD_DIR/units, one file each; their journals in
# .../journal. The SSH daemon's journal is .../sshd.journal, lines of
# "<unix seconds><TAB><short-iso line>" that tests write as root. Both tools
# append one line per call to .../calls: the tool, then every argument in
# brackets, then the caller's SSH_CONNECTION in angle brackets ("systemctl
# [show] [-p] [Id] ... <127.0.0.1 40022 10.0.0.2 22>"), so that a test can
# tell its own calls from those of tests beside it.
#
# The crontab is Debian's real crontab tool on a spool of the host's own (a
# tmpfs on /var/spool/cron/crontabs). A wrapper in front of it makes
# "crontab -l" fail while the user's home holds .varnok-crontab-read-fails,
# as a read error would; every other call is the real tool.
#
# /var/log of the host is its own tmpfs: tests place auth.log and its
# archives there as root. iftop is the real one, run by root inside the
# host's network namespace.
#
#   test-host systemd-reset   the units and their journals as at start,
#                             the SSH daemon's journal and the calls emptied

sd_dir() { echo "$HOST_RUN/systemd"; }

# name|load|active|sub|enabled|reload|description
SD_UNITS=(
  'cron.service|loaded|active|running|enabled|no|Regular background program processing daemon'
  'ssh.service|loaded|active|running|enabled|yes|OpenBSD Secure Shell server'
  'nginx.service|loaded|inactive|dead|disabled|yes|A high performance web server and a reverse proxy server'
  'getty@tty1.service|loaded|active|running|enabled|no|Getty on tty1'
  'systemd-fsck@dev-disk-by\x2duuid-0C2A\x2d77E1.service|loaded|active|exited|static|no|File System Check on /dev/disk/by-uuid/0C2A-77E1'
  'systemd-journald.service|loaded|active|running|static|no|Journal Service'
  'varnok-demo.service|loaded|failed|failed|enabled|no|Varnok demo worker'
  'nftables.service|not-found|inactive|dead||no|nftables.service'
)

sd_reset() {
  local dir line name load active sub enabled reload desc stamp
  dir=$(sd_dir)
  stamp="$(date '+%b %d %H:%M:%S') varnok-host-$OFFSET"
  rm -rf "$dir/units" "$dir/journal"
  install -d -m 755 "$dir" "$dir/units" "$dir/journal"
  for line in "${SD_UNITS[@]}"; do
    IFS='|' read -r name load active sub enabled reload desc <<<"$line"
    printf 'load=%s\nactive=%s\nsub=%s\nenabled=%s\nreload=%s\ndescription=%s\nsince=%s\n' \
      "$load" "$active" "$sub" "$enabled" "$reload" "$desc" "$(date +%s)" >"$dir/units/$name"
    case $active in
      active) printf '%s systemd[1]: Started %s - %s.\n' "$stamp" "$name" "$desc" ;;
      failed)
        printf '%s systemd[1]: %s: Main process exited, code=exited, status=1/FAILURE\n' "$stamp" "$name"
        printf '%s systemd[1]: %s: Failed with result '"'"'exit-code'"'"'.\n' "$stamp" "$name"
        ;;
    esac >>"$dir/journal/$name"
  done
  : >"$dir/sshd.journal"
  : >"$dir/calls"
  chmod 644 "$dir/sshd.journal"
  chmod 666 "$dir/calls"
}

sd_write_standins() {
  local dir
  dir=$(sd_dir)

  cat >"$HOST_BIN/systemctl" <<EOF
#!/bin/bash
# systemctl of the varnok test host (scripts/test-host.d/systemd.sh).
dir=$dir
host=varnok-host-$OFFSET
EOF
  cat >>"$HOST_BIN/systemctl" <<'EOF'
{ printf 'systemctl'; printf ' [%s]' "$@"; printf ' <%s>\n' "${SSH_CONNECTION-}"; } >>"$dir/calls"
verb="" names=() props=() lines=10
while (($#)); do
  case $1 in
    -p) props+=("$2"); shift 2; continue ;;
    --property=*) props+=("${1#*=}") ;;
    --lines=*) lines=${1#*=} ;;
    -n) lines=$2; shift 2; continue ;;
    --) shift; names+=("$@"); break ;;
    -*) ;;
    *) if [[ -z $verb ]]; then verb=$1; else names+=("$1"); fi ;;
  esac
  shift
done

unit_file() { echo "$dir/units/$1"; }
known() { [[ -f $dir/units/$1 ]]; }
loaded() { known "$1" && [[ $(get "$1" load) == loaded ]]; }
get() { sed -n "s/^$2=//p" "$(unit_file "$1")"; }
# Reads a unit's fields into the array F (F[load], F[active], ...) with no
# command run: the listing reads every unit, and on a busy machine a process
# per field made it slower than the console waits for a real systemctl.
declare -A F
read_unit() {
  local k v
  F=()
  [[ -f $dir/units/$1 ]] || return 1
  while IFS='=' read -r k v; do F[$k]=$v; done <"$dir/units/$1"
}
set_field() { sed -i "s|^$2=.*|$2=$3|" "$(unit_file "$1")"; }
journal() { printf '%s %s %s\n' "$(date '+%b %d %H:%M:%S')" "$host" "$2" >>"$dir/journal/$1"; }
as_root() {
  [[ $(id -u) -eq 0 ]] && return 0
  if [[ $verb == enable || $verb == disable ]]; then
    echo "Failed to $verb unit: Access denied" >&2
  else
    echo "Failed to $verb $1: Interactive authentication required." >&2
    echo "See system logs and 'systemctl status $1' for details." >&2
  fi
  exit 1
}
activate() {
  set_field "$1" active active
  set_field "$1" sub running
  set_field "$1" since "$(date +%s)"
  journal "$1" "systemd[1]: Started $1 - $(get "$1" description)."
}
deactivate() {
  journal "$1" "systemd[1]: Stopping $1 - $(get "$1" description)..."
  set_field "$1" active inactive
  set_field "$1" sub dead
  set_field "$1" since "$(date +%s)"
  journal "$1" "systemd[1]: $1: Deactivated successfully."
  journal "$1" "systemd[1]: Stopped $1 - $(get "$1" description)."
}
ago() {
  local s=$(($(date +%s) - $1))
  if ((s < 60)); then echo "${s}s ago"; elif ((s < 3600)); then echo "$((s / 60))min ago"; else echo "$((s / 3600))h ago"; fi
}

case $verb in
  list-units)
    w=4 lw=4 aw=6 sw=3
    shopt -s nullglob
    units=()
    for f in "$dir"/units/*; do units+=("${f##*/}"); done
    mapfile -t units < <(printf '%s\n' "${units[@]}" | LC_ALL=C sort)
    declare -A L A S D
    for u in "${units[@]}"; do
      read_unit "$u"
      L[$u]=${F[load]} A[$u]=${F[active]} S[$u]=${F[sub]} D[$u]=${F[description]}
      ((${#u} > w)) && w=${#u}
      ((${#L[$u]} > lw)) && lw=${#L[$u]}
      ((${#A[$u]} > aw)) && aw=${#A[$u]}
      ((${#S[$u]} > sw)) && sw=${#S[$u]}
    done
    for u in "${units[@]}"; do
      printf "%-${w}s %-${lw}s %-${aw}s %-${sw}s %s\n" "$u" "${L[$u]}" "${A[$u]}" "${S[$u]}" "${D[$u]}"
    done
    ;;
  show)
    ((${#props[@]})) || props=(Id UnitFileState)
    first=1
    for u in "${names[@]}"; do
      ((first)) || echo
      first=0
      found=0
      read_unit "$u" && found=1
      for p in Id LoadState ActiveState SubState UnitFileState Description; do
        wanted=0
        for q in "${props[@]}"; do
          IFS=, read -ra qs <<<"$q"
          for x in "${qs[@]}"; do [[ $x == "$p" ]] && wanted=1; done
        done
        ((wanted)) || continue
        case $p in
          Id) v=$u ;;
          LoadState) v=not-found; ((found)) && v=${F[load]} ;;
          ActiveState) v=inactive; ((found)) && v=${F[active]} ;;
          SubState) v=dead; ((found)) && v=${F[sub]} ;;
          UnitFileState) v=""; ((found)) && [[ ${F[load]} == loaded ]] && v=${F[enabled]} ;;
          Description) v=$u; ((found)) && v=${F[description]} ;;
        esac
        printf '%s=%s\n' "$p" "$v"
      done
    done
    ;;
  is-enabled)
    rc=1
    for u in "${names[@]}"; do
      if ! loaded "$u"; then
        echo "Failed to get unit file state for $u: No such file or directory" >&2
        exit 1
      fi
      e=$(get "$u" enabled)
      echo "$e"
      [[ $e == enabled ]] && rc=0
    done
    exit $rc
    ;;
  is-active)
    rc=3
    for u in "${names[@]}"; do
      a=$(known "$u" && get "$u" active || echo inactive)
      echo "$a"
      [[ $a == active ]] && rc=0
    done
    exit $rc
    ;;
  start | stop | restart | reload)
    u=${names[0]}
    as_root "$u"
    if ! loaded "$u"; then
      echo "Failed to $verb $u: Unit $u not found." >&2
      exit 5
    fi
    case $verb in
      start) [[ $(get "$u" active) == active ]] || activate "$u" ;;
      stop) [[ $(get "$u" active) == inactive ]] || deactivate "$u" ;;
      restart) [[ $(get "$u" active) == inactive ]] || deactivate "$u"; activate "$u" ;;
      reload)
        if [[ $(get "$u" reload) != yes ]]; then
          echo "Failed to reload $u: Job type reload is not applicable for unit $u." >&2
          exit 1
        fi
        if [[ $(get "$u" active) != active ]]; then
          echo "$u is not active, cannot reload." >&2
          exit 1
        fi
        journal "$u" "systemd[1]: Reloading $u - $(get "$u" description)..."
        journal "$u" "systemd[1]: Reloaded $u - $(get "$u" description)."
        ;;
    esac
    ;;
  enable | disable)
    u=${names[0]}
    as_root "$u"
    if ! loaded "$u"; then
      echo "Failed to $verb unit: Unit file $u does not exist." >&2
      exit 1
    fi
    e=$(get "$u" enabled)
    if [[ $e == static ]]; then
      cat >&2 <<MSG
The unit files have no installation config (WantedBy=, RequiredBy=, Also=,
Alias= settings in the [Install] section, and DefaultInstance= for template
units). This means they are not meant to be enabled or disabled using systemctl.
MSG
      exit 0
    fi
    link=/etc/systemd/system/multi-user.target.wants/$u
    if [[ $verb == enable && $e != enabled ]]; then
      set_field "$u" enabled enabled
      echo "Created symlink $link → /lib/systemd/system/$u." >&2
    elif [[ $verb == disable && $e != disabled ]]; then
      set_field "$u" enabled disabled
      echo "Removed \"$link\"." >&2
    fi
    ;;
  status)
    u=${names[0]}
    if ! loaded "$u"; then
      echo "Unit $u could not be found." >&2
      exit 4
    fi
    a=$(get "$u" active) s=$(get "$u" sub) e=$(get "$u" enabled) since=$(get "$u" since)
    case $a in
      active) dot='●' ;;
      failed) dot='×' ;;
      *) dot='○' ;;
    esac
    echo "$dot $u - $(get "$u" description)"
    echo "     Loaded: loaded (/lib/systemd/system/$u; $e; preset: enabled)"
    when="since $(date -d "@$since" '+%a %Y-%m-%d %H:%M:%S %Z'); $(ago "$since")"
    case $a in
      active) echo "     Active: active ($s) $when" ;;
      failed) echo "     Active: failed (Result: exit-code) $when" ;;
      *) echo "     Active: inactive (dead) $when" ;;
    esac
    if [[ $a == active && $s == running ]]; then
      echo "   Main PID: 4$((${#u} * 7)) (${u%%[.@]*})"
      echo "      Tasks: 1 (limit: 4915)"
      echo "     Memory: 1.2M"
      echo "     CGroup: /system.slice/$u"
    fi
    if [[ -s $dir/journal/$u ]]; then
      echo
      tail -n "$lines" "$dir/journal/$u"
    fi
    [[ $a == active ]] || exit 3
    ;;
  daemon-reload)
    if [[ $(id -u) -ne 0 ]]; then
      echo "Failed to reload daemon: Access denied" >&2
      exit 1
    fi
    ;;
  "")
    echo "Too few arguments." >&2
    exit 1
    ;;
  *)
    echo "Unknown command verb $verb." >&2
    exit 1
    ;;
esac
exit 0
EOF

  cat >"$HOST_BIN/journalctl" <<EOF
#!/bin/bash
# journalctl of the varnok test host (scripts/test-host.d/systemd.sh).
dir=$dir
EOF
  cat >>"$HOST_BIN/journalctl" <<'EOF'
{ printf 'journalctl'; printf ' [%s]' "$@"; printf ' <%s>\n' "${SSH_CONNECTION-}"; } >>"$dir/calls"
units=() n="" reverse=0 since="" until="" comm=0
while (($#)); do
  case $1 in
    -u) units+=("$2"); shift 2; continue ;;
    -n) n=$2; shift 2; continue ;;
    --since) since=$2; shift 2; continue ;;
    --until) until=$2; shift 2; continue ;;
    -o) shift 2; continue ;;
    -r | --reverse) reverse=1 ;;
    _COMM=*) comm=1 ;;
    *) ;;
  esac
  shift
done
if [[ $(id -u) -ne 0 ]]; then
  echo "Hint: You are currently not seeing messages from other users and the system."
  echo "      Users in groups 'adm', 'systemd-journal' can see all messages."
  echo "      Pass -q to turn off this notice."
  echo "-- No entries --"
  exit 0
fi
epoch() { # '@N' as the console passes it; anything else is not a bound
  [[ $1 == @* ]] && echo "${1#@}"
}
if ((comm)); then
  lo=$(epoch "$since") hi=$(epoch "$until")
  out=$(awk -F '\t' -v lo="${lo:--1}" -v hi="${hi:--1}" \
    '(lo < 0 || $1 >= lo) && (hi < 0 || $1 <= hi) { sub(/^[^\t]*\t/, ""); print }' "$dir/sshd.journal")
  if [[ -z $out ]]; then echo "-- No entries --"; exit 0; fi
  if ((reverse)); then printf '%s\n' "$out" | tac; else printf '%s\n' "$out"; fi
  exit 0
fi
f=$dir/journal/${units[0]:-}
if ((${#units[@]} == 0)) || [[ ! -s $f ]]; then
  echo "-- No entries --"
  exit 0
fi
tail -n "${n:-200}" "$f"
EOF
  chmod 755 "$HOST_BIN/systemctl" "$HOST_BIN/journalctl"

  # crontab -l fails while the user's home holds the flag file.
  cat >"$HOST_BIN/crontab" <<'EOF'
#!/bin/sh
if [ "${1:-}" = -l ] && [ -e "$HOME/.varnok-crontab-read-fails" ]; then
  echo "crontab: error reading /var/spool/cron/crontabs/$(id -un): Input/output error" >&2
  exit 1
fi
exec /usr/bin/crontab "$@"
EOF
  chmod 755 "$HOST_BIN/crontab"
}

host_setup_systemd() {
  sd_reset
  sd_write_standins
  # The host keeps its crontabs to itself.
  if [[ -x /usr/bin/crontab && -d /var/spool/cron/crontabs ]]; then
    local gid
    gid=$(getent group crontab | cut -d: -f3)
    host_exec mount -t tmpfs -o "mode=1730,gid=$gid" varnok-host-cron /var/spool/cron/crontabs
  else
    log "systemd: Debian's cron is missing (run scripts/bootstrap); no crontab on the host"
  fi
}

host_cmd_systemd_reset() { sd_reset; }

host_env_systemd() {
  [[ -d $(sd_dir) ]] || return 0
  echo "export VARNOK_TEST_HOST_SYSTEMD_DIR=$(sd_dir)"
}

host_stop_systemd() { rm -rf "$(sd_dir)"; }
