# shellcheck shell=bash
# Disks of the test host: loop devices that a test makes, shown by the host
# as its disks. Sourced by scripts/test-host.
#
#   test-host loop-add SIZE    a sparse backing file of SIZE (truncate's form: 256M, 1G)
#                              attached as a loop device with partition scanning;
#                              prints its name (loop3)
#   test-host loop-remove NAME unmounts what the host mounted from it, detaches it and
#                              removes its backing file
#   stop                       does loop-remove for every loop device still attached
#
# Inside the host:
#   - lsblk (first on PATH) is the real lsblk restricted to these loop devices
#     and their partitions, the loop devices shown with TYPE "disk"; a device
#     argument that is not one of them is "not a block device".
#   - /run/udev is the host's own: there is no udev here, so before each lsblk
#     a root helper writes the udev database entries (file system, label, UUID,
#     partition table) for these devices from blkid, as udev would after a
#     change; lsblk reads them as on a real host, also for users without rights
#     on the devices.
#   - This machine's kernel has no partition-table parsers: a re-read of the
#     table (fdisk's write, blockdev --rereadpt) drops a loop device's
#     partitions. The host's fdisk and blockdev run the real tool and then let
#     partx add the partitions of the table back, as the kernel's parser would.
#
# Every other tool (wipefs, mkfs.*, mount, growpart, parted, resize2fs,
# xfs_growfs, btrfs) is the real one acting on the real loop device.

disks_list() { echo "$HOST_RUN/disks/devices"; }

# Registered loop devices, one "name backing-file" a line.
disks_registered() {
  local list
  list=$(disks_list)
  [[ -f $list ]] && cat "$list"
  return 0
}

host_setup_disks() {
  install -d -m 755 "$HOST_RUN/disks" "$HOST_STATE/disks"
  touch "$(disks_list)"
  chmod 644 "$(disks_list)"
  # The mount point of the host's own udev database (an empty folder here).
  [[ -d /run/udev ]] || mkdir -p /run/udev
  host_exec mount -t tmpfs -o mode=755 varnok-host-udev /run/udev
  host_exec mkdir -p /run/udev/data

  cat >"$HOST_LIBEXEC/udev-refresh" <<EOF
#!/bin/bash
# Writes the udev database entries of the test's loop devices and their
# partitions from blkid; partitions take their disk's ID_PART_TABLE_* values
# first, as udev's rules import them.
set -u
shopt -s nullglob
db=/run/udev/data
declare -A keep=()
while read -r name _; do
  [[ -n \$name && -e /sys/class/block/\$name ]] || continue
  parent_table=""
  for sys in /sys/class/block/\$name /sys/class/block/\$name/\$name*; do
    [[ -f \$sys/dev ]] || continue
    dev=\$(<"\$sys/dev")
    node=/dev/\$(basename "\$sys")
    props=\$(blkid -p -o udev "\$node" 2>/dev/null || true)
    if [[ \$sys == /sys/class/block/\$name ]]; then
      parent_table=\$(grep '^ID_PART_TABLE_' <<<"\$props" || true)
    else
      props=\$(printf '%s\n%s' "\$parent_table" "\$props")
    fi
    tmp=\$(mktemp "\$db/.b\$dev.XXXXXX")
    { grep -v '^\$' <<<"\$props" | sed 's/^/E:/'; echo "I:1"; } >"\$tmp"
    chmod 644 "\$tmp"
    mv -f "\$tmp" "\$db/b\$dev"
    keep[b\$dev]=1
  done
done <$(disks_list)
for f in "\$db"/b*; do
  [[ -n \${keep[\$(basename "\$f")]+set} ]] || rm -f "\$f"
done
exit 0
EOF

  cat >"$HOST_BIN/lsblk" <<EOF
#!/bin/bash
# The host's block devices are the test's loop devices (shown as disks) and
# their partitions; nothing else of the machine is listed. The udev database
# is brought up to date only when something is to be listed: a probe asks
# about every block device of the machine, one at a time.
declare -A ours=()
while read -r name _; do [[ -n \$name ]] && ours[/dev/\$name]=1; done <$(disks_list)
asked=() rest=()
for a in "\$@"; do
  if [[ \$a == /dev/* ]]; then asked+=("\$a"); else rest+=("\$a"); fi
done
devices=()
if ((\${#asked[@]})); then
  for d in "\${asked[@]}"; do
    base=\${d%%p[0-9]*}
    if [[ -n \${ours[\$d]+set} || ( -n \${ours[\$base]+set} && -e \$d ) ]]; then
      devices+=("\$d")
    else
      echo "lsblk: \$d: not a block device" >&2
    fi
  done
  ((\${#devices[@]})) || exit 32
else
  devices=("\${!ours[@]}")
  ((\${#devices[@]})) || exit 0
  mapfile -t devices < <(printf '%s\n' "\${devices[@]}" | sort -V)
fi
/usr/bin/sudo -n $HOST_LIBEXEC/udev-refresh >/dev/null 2>&1 || true
set -o pipefail
/usr/bin/lsblk "\${rest[@]}" "\${devices[@]}" | sed -E 's/(^|[^[:alnum:]_])loop([^[:alnum:]_]|\$)/\1disk\2/g'
EOF

  local tool real
  for tool in fdisk blockdev; do
    real=/usr/sbin/$tool
    cat >"$HOST_BIN/$tool" <<EOF
#!/bin/bash
# The real $tool; a table re-read on this kernel finds no partitions, so the
# partitions of a test loop device's table are added back by partx after it.
$real "\$@"
rc=\$?
declare -A ours=()
while read -r name _; do [[ -n \$name ]] && ours[/dev/\$name]=1; done <$(disks_list)
for a in "\$@"; do
  [[ -n \${ours[\$a]+set} ]] && /usr/bin/partx -u "\$a" >/dev/null 2>&1
done
exit \$rc
EOF
  done
  chmod 755 "$HOST_LIBEXEC/udev-refresh" "$HOST_BIN/lsblk" "$HOST_BIN/fdisk" "$HOST_BIN/blockdev"
  host_sudoers "ALL ALL=(root) NOPASSWD: $HOST_LIBEXEC/udev-refresh"
}

# Unmounts (inside the host) everything mounted from a loop device or its
# partitions, detaches it and removes its backing file.
disks_release() { # name file
  local name=$1 file=$2 src
  if ns_up; then
    for src in $(host_exec awk -v n="/dev/$name" '$1 == n || index($1, n "p") == 1 { print $1 }' /proc/mounts | sort -u); do
      host_exec umount -l -- "$src" 2>/dev/null || true
    done
  fi
  if losetup "/dev/$name" 2>/dev/null | grep -qF -- "($file)"; then
    losetup -d "/dev/$name" 2>/dev/null || log "could not detach /dev/$name"
  fi
  rm -f -- "$file"
}

disks_unregister() { # name
  local list
  list=$(disks_list)
  [[ -f $list ]] || return 0
  (
    flock 9
    grep -v "^$1 " "$list" >"$list.tmp" || true
    cat "$list.tmp" >"$list"
    rm -f "$list.tmp"
  ) 9>>"$list.lock"
}

host_stop_disks() {
  local name file
  while read -r name file; do
    [[ -n $name ]] || continue
    disks_release "$name" "$file"
    disks_unregister "$name"
  done < <(disks_registered)
  # Backing files of a run that died before it could register them.
  rm -f "$HOST_STATE"/disks/*.img 2>/dev/null || true
  return 0
}

host_cmd_loop_add() { # size
  local size=${1:-256M} file name list
  [[ $size =~ ^[0-9]+[KMG]?$ ]] || die "loop-add SIZE: a size like 256M"
  ns_up || die "the host is not running (test-host start)"
  file=$(mktemp "$HOST_STATE/disks/XXXXXX.img")
  truncate -s "$size" "$file"
  name=$(losetup -f --show -P "$file") || { rm -f "$file"; die "losetup failed"; }
  name=${name#/dev/}
  list=$(disks_list)
  (
    flock 9
    printf '%s %s\n' "$name" "$file" >>"$list"
  ) 9>>"$list.lock"
  echo "$name"
}

host_cmd_loop_remove() { # name
  local name=${1:-} file
  [[ $name =~ ^loop[0-9]+$ ]] || die "loop-remove NAME: a loop device name"
  file=$(awk -v n="$name" '$1 == n { print $2 }' "$(disks_list)" 2>/dev/null | head -1)
  [[ -n $file ]] || die "$name is not a loop device of this host"
  disks_release "$name" "$file"
  disks_unregister "$name"
}
