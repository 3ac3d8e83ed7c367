# shellcheck shell=sh
# RemovePathCommand (held.h), after tag=$1 and the functions: removes the
# name $3 in the folder $2 with all it holds, as the user asked, staying on
# the folder's own file system: what is mounted inside is left.
say start
hold "$2" || exit 1
say held
rp_onefs=''
if rm --help 2>&1 | grep -q -- --one-file-system; then rp_onefs=--one-file-system; fi
if [ -d "./$3" ] && [ ! -L "./$3" ]; then
  rp_dev=$(stat -c %d .)
  # Itself where another file system is mounted: nothing of it is removed.
  if [ "$(stat -c %d -- "./$3")" != "$rp_dev" ]; then
    say mountpoint
    exit 1
  fi
  rp_at=$(cd -P "./$3" && pwd -P && echo .) || { say failed; exit 1; }
  rp_at=${rp_at%??}
  # The mounts below it, as /proc/self/mountinfo names them.
  rp_found=$(RP=$rp_at awk '{
      m = $5
      gsub(/\\040/, " ", m); gsub(/\\011/, "\t", m); gsub(/\\134/, "\\", m)
      if (index(m, ENVIRON["RP"] "/") == 1) print m
    }' /proc/self/mountinfo 2>/dev/null)
  if [ -n "$rp_found" ]; then
    # rm stays off a file system of another device; one mounted from this
    # very file system (a bind mount), or an rm that cannot stay on one
    # file system at all (BusyBox's), would empty it: then nothing is
    # removed, and each mount is said.
    rp_whole=$rp_onefs
    while IFS= read -r rp_mount; do
      [ "$(stat -c %d -- "$rp_mount" 2>/dev/null)" != "$rp_dev" ] || rp_whole=''
    done <<EOF
$rp_found
EOF
    if [ -z "$rp_whole" ]; then
      while IFS= read -r rp_mount; do say mounted "$(hexof "$rp_mount")"; done <<EOF
$rp_found
EOF
      say mounts
      exit 1
    fi
  fi
fi
# rm's words come back as the tools' words; "removed" or "failed N" (N the
# names rm could not remove) ends.
if rp_words=$(LC_ALL=C rm -rf ${rp_onefs:+"$rp_onefs"} -- "./$3" 2>&1); then
  said "$rp_words"
  say removed
else
  said "$rp_words"
  say failed "$(printf '%s\n' "$rp_words" | grep -c '^rm: cannot remove ')"
fi
