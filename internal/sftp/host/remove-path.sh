# shellcheck shell=sh
# RemovePathCommand (held.h), after tag=$1 and the functions: removes the
# name $3 in the folder $2 with all it holds, as the user asked, staying on
# the folder's own file system.
say start
hold "$2" || exit 1
say held
# A folder that is itself where another file system is mounted is not
# emptied: what is removed is what the folder's own file system holds.
if [ -d "./$3" ] && [ ! -L "./$3" ] && [ "$(stat -c %d -- "./$3")" != "$(stat -c %d .)" ]; then
  say mountpoint
  exit 1
fi
if rm --help 2>&1 | grep -q -- --one-file-system; then
  exec env LC_ALL=C rm -rf --one-file-system -- "./$3"
fi
# An rm that cannot stay on one file system (BusyBox's) removes nothing
# while one is mounted inside: each is said ("mounted" with the mount
# point as /proc/self/mountinfo writes it, its blanks escaped), then
# "mounts".
if [ -d "./$3" ] && [ ! -L "./$3" ]; then
  rp_at=$(cd -P "./$3" && pwd -P && echo .) || exit 1
  rp_at=${rp_at%??}
  rp_found=$(RP=$rp_at awk '{
      m = $5
      gsub(/\\040/, " ", m); gsub(/\\011/, "\t", m); gsub(/\\012/, "\n", m); gsub(/\\134/, "\\", m)
      if (index(m, ENVIRON["RP"] "/") == 1) print $5
    }' /proc/self/mountinfo 2>/dev/null)
  if [ -n "$rp_found" ]; then
    printf '%s\n' "$rp_found" | while IFS= read -r rp_mount; do say mounted "$(hexof "$rp_mount")"; done
    say mounts
    exit 1
  fi
fi
exec env LC_ALL=C rm -rf -- "./$3"
