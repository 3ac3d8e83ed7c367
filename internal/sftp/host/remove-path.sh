# shellcheck shell=sh
# removepath NAME, the holder's "at DIR rmpath NAME" (held.h): NAME in the
# folder held goes with all it holds, as the user asked, and nothing that a
# mount shows there is emptied.
#
# A folder is entered first and checked from inside (it is the folder at
# the name in the folder held, not a link there); everything after that
# acts from inside it: what is mounted is looked at for the folder entered
# (by mount ids, never by its path, which its owner may change meanwhile),
# and its entries are removed relative to it, so that nothing renamed onto
# the name meanwhile is touched. The folder itself goes last, by its name
# only while the name still shows it. rm stays on the folder's own file
# system: a file system of another device mounted inside is left, with the
# folders that hold it. A folder that is itself a mount point, or that
# holds a mount rm cannot leave (one of its own file system, a bind mount,
# or any where the host's rm cannot stay on one file system), goes not at
# all.
#
# Answers: "removed"; "missing"; "mountpoint" (another file system is
# mounted at NAME) or "bound" (a folder of the same file system); "mounts"
# after the mounted folders' paths as the tools' words, one a line;
# "swapped" (the folder entered was not the one at the name); "moved"
# (emptied, but the name shows another item now, which is left); "failed
# N" after rm's words (C locale; names in the folder as "./x", the folder
# itself as "."), N the names it refused.

# What this host's rm can do, looked at once as the holder starts.
rp_onefs=''
if rm --help 2>&1 | grep -q -- --one-file-system; then rp_onefs=--one-file-system; fi
rp_all=''
if rm --help 2>&1 | grep -q -- '--preserve-root\[=all\]'; then rp_all=--preserve-root=all; fi

# rpinside ID PATH: whether the mount ID, at PATH as mountinfo names it,
# lies inside the working folder. Its mount point is opened and checked to
# be that very mount, and the folders above it are looked up from there by
# the kernel, one ".." at a time, never by a name: meeting the working
# folder on the way up tells, however the names on the way are changed
# meanwhile. True also where it cannot be told (the mount point does not
# open as that mount). Only the shell's own tests: no process per mount.
rpinside() {
  # (command: a failed open of exec's own would end the shell)
  command exec 9<"$2" 2>/dev/null || return 0
  mount_id 9
  [ "$mid" = "$1" ] || return 0
  # Up to the root (a folder nested as deep as a path may go, at most).
  ri_up=/proc/self/fd/9 ri_n=0
  while [ "$ri_n" -lt 2048 ]; do
    ri_up=$ri_up/..
    # shellcheck disable=SC3013 # -ef: in the test of dash, bash and BusyBox
    if [ "$ri_up" -ef . ]; then
      exec 9<&-
      return 0
    elif [ "$ri_up" -ef / ]; then
      exec 9<&-
      return 1
    fi
    ri_n=$((ri_n + 1))
  done
  exec 9<&-
  return 0
}

# rpmounts MID [all]: the mount points (as mountinfo names them, one a
# line) that lie inside the working folder, of the mount MID (the folder's)
# or of mounts inside it, and that rm would empty, in rp_found: every mount
# of the folder's own file system (a bind mount), and, with all (an rm that
# cannot stay on one file system), any. A mount inside the folder hangs
# below one mounted on the folder's own mount: only those are looked at.
rpmounts() {
  rp_found=''
  rm_list=$(awk -v MID="$1" -v ALL="${2-}" '
    function unescape(m) {
      gsub(/\\040/, " ", m); gsub(/\\011/, "\t", m); gsub(/\\134/, "\\", m)
      return m
    }
    { id[NR] = $1; parent[NR] = $2; dev[NR] = $3; at[NR] = unescape($5); if ($1 == MID) own = $3 }
    END {
      for (i = 1; i <= NR; i++) {
        if (parent[i] == MID && id[i] != MID && (ALL != "" || own == "" || dev[i] == own)) print id[i] " " at[i]
      }
    }' /proc/self/mountinfo) || { rp_found=/; return; }
  [ -n "$rm_list" ] || return 0
  rm_ifs=$IFS
  IFS='
'
  set -f
  for rm_line in $rm_list; do
    if rpinside "${rm_line%% *}" "${rm_line#* }"; then rp_found="$rp_found${rm_line#* }
"; fi
  done
  set +f
  IFS=$rm_ifs
  rp_found=${rp_found%?}
}

# rpbelow: where the kernel tells no mount ids, the mount points at and
# below the working folder by its path: "itself" first for one at it.
rpbelow() {
  rb_at=$(readlink /proc/self/cwd 2>/dev/null && echo .) || { echo itself; return; }
  RP=${rb_at%??} awk '{
      m = $5
      gsub(/\\040/, " ", m); gsub(/\\011/, "\t", m); gsub(/\\134/, "\\", m)
      if (m == ENVIRON["RP"]) print "itself"
      else if (index(m, ENVIRON["RP"] "/") == 1) print m
    }' /proc/self/mountinfo
}

# rpempty: whether the working folder holds nothing (the shell's own
# look: no process for an empty folder).
rpempty() {
  for re_name in * .[!.]* ..?*; do
    if [ -e "$re_name" ] || [ -L "$re_name" ]; then return 1; fi
  done
  return 0
}

removepath() {
  exec 6<.
  # A folder is entered at once: then it is the folder itself at the name,
  # held, never a link there (which goes as itself) nor anything put at the
  # name since. Only the shell's own tests: no process until rm.
  # shellcheck disable=SC3013 # -ef: in the test of dash, bash and BusyBox
  if ! cd -P "./$1" 2>/dev/null || [ -L "/proc/self/fd/6/$1" ]; then
    cd -P /proc/self/fd/6 || :
    exec 6<&-
    if [ -L "./$1" ] || { [ -e "./$1" ] && [ ! -d "./$1" ]; }; then
      # A file, a link, anything but a folder: the name itself. Should a
      # folder have taken its place since, rm refuses it.
      if rp_words=$(LC_ALL=C rm -f -- "./$1" 2>&1); then
        say removed
      else
        # As rm names the item itself in a folder it removes.
        said "rm: cannot remove '.': ${rp_words##*: }"
        say failed 1
      fi
    elif [ -d "./$1" ]; then
      said "rm: cannot remove '.': Permission denied"
      say failed 1
    else
      say missing
    fi
    return
  elif [ ! "/proc/self/fd/6/$1" -ef . ] || [ ! .. -ef /proc/self/fd/6 ]; then
    # Seen from inside: not the folder at the name in the folder held.
    cd -P /proc/self/fd/6 || :
    exec 6<&-
    say swapped
    return
  fi
  # The mounts of the folder and of the one above, where the kernel tells
  # them for open folders: another one at the folder is a mount of its own
  # (of another file system, or a folder of the same one bound there).
  exec 7<. 8<..
  mount_id 8
  rp_above=$mid
  mount_id 7
  rp_mid=$mid
  exec 8<&-
  rp_end=''
  if [ "$rp_mid" != "$rp_above" ] || [ -z "$rp_mid" ]; then
    rp_devs=$(stat -c %d . .. 2>/dev/null) || rp_devs=''
    if [ "${rp_devs%%
*}" != "${rp_devs#*
}" ]; then
      rp_end=mountpoint
    elif [ -n "$rp_mid" ]; then
      rp_end=bound
    fi
  fi
  if [ -z "$rp_end" ] && [ -n "$rp_mid" ]; then
    # rm stays off a file system of another device, and, with each entry
    # named on its line, off one mounted at an entry itself; a bind mount,
    # or an rm that can do neither (BusyBox's), would empty it.
    rp_whole=''
    [ -n "$rp_onefs" ] && [ -n "$rp_all" ] || rp_whole=all
    rpmounts "$rp_mid" "$rp_whole"
    [ -z "$rp_found" ] || rp_end=mounts
  elif [ -z "$rp_end" ]; then
    rp_found=$(rpbelow)
    case $rp_found in
      itself*) rp_end=bound ;;
      ?*) rp_end=mounts ;;
    esac
  fi
  if [ -n "$rp_end" ]; then
    cd -P /proc/self/fd/6 || :
    exec 6<&- 7<&-
    if [ "$rp_end" = mounts ]; then said "$rp_found"; fi
    say "$rp_end"
    return
  fi
  rp_words=''
  if ! rpempty; then
    rp_words=$(LC_ALL=C find . -mindepth 1 -maxdepth 1 -exec rm -rf ${rp_onefs:+"$rp_onefs"} ${rp_all:+"$rp_all"} -- {} + 2>&1)
  fi
  cd -P /proc/self/fd/6 || { exec 6<&- 7<&-; said "$rp_words"; say failed 1; return; }
  exec 6<&-
  rp_refused=0 rp_skipped=''
  if [ -n "$rp_words" ]; then
    # (GNU rm says "cannot", BusyBox's "can't")
    rp_refused=$(printf '%s\n' "$rp_words" | grep -c -e '^rm: cannot remove ' -e "^rm: can't remove ")
    if printf '%s\n' "$rp_words" | grep -q '^rm: skipping '; then rp_skipped=y; fi
  fi
  rp_end=removed
  if [ "$rp_refused" = 0 ] && [ -z "$rp_skipped" ]; then
    # The name still shows the folder emptied (held open on 7), or not.
    # shellcheck disable=SC3013 # -ef: in the test of dash, bash and BusyBox
    if [ ! "./$1" -ef /proc/self/fd/7 ] || [ -L "./$1" ]; then
      rp_end=moved
    elif ! rp_left=$(LC_ALL=C rmdir -- "./$1" 2>&1); then
      # The folder itself, as rm would have named it.
      rp_words="$rp_words
rm: cannot remove '.': ${rp_left##*: }"
      rp_refused=1
    fi
  fi
  exec 7<&-
  if [ "$rp_refused" != 0 ] || [ -n "$rp_skipped" ]; then rp_end="failed $rp_refused"; fi
  said "$rp_words"
  say "$rp_end"
}
