# shellcheck shell=sh
# removepath NAME, the holder's "at DIR rmpath NAME" (held.h): NAME in the
# folder held goes with all it holds, as the user asked, and nothing that a
# mount shows there is emptied.
#
# A folder is entered first and checked from inside (the folder looked at,
# in the folder held); everything after that acts from inside it: what is
# mounted is looked at for the folder entered, and its entries are removed
# relative to it, so that nothing renamed onto the name meanwhile is
# touched. The folder itself goes last, by its name only while the name
# still shows it. rm stays on the folder's own file system: a file system
# of another device mounted inside is left, with the folders that hold it.
# A folder that is itself a mount point, or that holds a mount rm cannot
# leave (one of its own file system, a bind mount, or a host whose rm
# cannot stay on one file system), goes not at all.
#
# Answers: "removed"; "missing"; "mountpoint" (another file system is
# mounted at NAME) or "bound" (a folder of the same file system); "mounts"
# after the mounted folders' paths as the tools' words, one a line;
# "swapped" (NAME was another item when entered); "moved" (emptied, but the
# name shows another item now, which is left); "failed N" after rm's words
# (C locale; names in the folder as "./x"), N the names it refused.

# What this host's rm can do, looked at once as the holder starts.
rp_onefs=''
if rm --help 2>&1 | grep -q -- --one-file-system; then rp_onefs=--one-file-system; fi
rp_all=''
if rm --help 2>&1 | grep -q -- '--preserve-root\[=all\]'; then rp_all=--preserve-root=all; fi

# rpinside ID PATH: whether the mount ID, at PATH as mountinfo names it,
# lies inside the working folder (identity rp_id). Its mount point is
# opened and checked to be that very mount, and the folders above it are
# looked up from there by the kernel, one ".." at a time, never by a name:
# meeting the working folder on the way up tells, however the names on the
# way are changed meanwhile. True also where it cannot be told (the mount
# point does not open as that mount).
rpinside() {
  # (command: a failed open of exec's own would end the shell)
  command exec 9<"$2" 2>/dev/null || return 0
  [ "$(sed -n 's/^mnt_id:[[:space:]]*//p' /proc/self/fdinfo/9 2>/dev/null)" = "$1" ] || return 0
  # A step for each name of PATH, and some more for folders moved deeper.
  ri_up=/proc/self/fd/9 ri_rest=$2/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a
  set --
  while [ -n "$ri_rest" ]; do
    ri_up=$ri_up/..
    set -- "$@" "$ri_up"
    ri_rest=${ri_rest%/*}
  done
  stat -c %d:%i -- "$@" 2>/dev/null | grep -qx -- "$rp_id"
}

# rpmounts MID [all]: the mount points (as mountinfo names them, one a
# line) that lie inside the working folder, of the mount MID (the folder's)
# or of mounts inside it, and that rm would empty: every mount of the
# folder's own file system (a bind mount), and, with all (an rm that
# cannot stay on one file system), any. A mount inside the folder hangs
# below one mounted on the folder's own mount: only those are looked at.
rpmounts() {
  awk -v MID="$1" -v ALL="${2-}" '
    function unescape(m) {
      gsub(/\\040/, " ", m); gsub(/\\011/, "\t", m); gsub(/\\134/, "\\", m)
      return m
    }
    { id[NR] = $1; parent[NR] = $2; dev[NR] = $3; at[NR] = unescape($5); if ($1 == MID) own = $3 }
    END {
      for (i = 1; i <= NR; i++) {
        if (parent[i] == MID && id[i] != MID && (ALL != "" || own == "" || dev[i] == own)) print id[i] "\t" at[i]
      }
    }' /proc/self/mountinfo | while IFS='	' read -r rm_id rm_at; do
    if rpinside "$rm_id" "$rm_at"; then printf '%s\n' "$rm_at"; fi
  done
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

removepath() {
  # The folder held and the item, in one look.
  if ! rp_both=$(stat -c '%f %d:%i' -- . "./$1" 2>/dev/null); then
    if [ -e "./$1" ] || [ -L "./$1" ]; then say failed 0; else say missing; fi
    return
  fi
  rp_item=${rp_both#*
}
  rp_here=${rp_both%%
*}
  rp_here=${rp_here#* }
  rp_id=${rp_item#* }
  case ${rp_item%% *} in
    4???) ;;
    *)
      # A file, a link, anything but a folder: the name itself. Should a
      # folder have taken its place since, rm refuses it.
      if rp_words=$(LC_ALL=C rm -f -- "./$1" 2>&1); then
        say removed
      else
        said "$rp_words"
        say failed 1
      fi
      return
      ;;
  esac
  exec 6<.
  if ! cd -P "./$1" 2>/dev/null; then
    exec 6<&-
    say failed 0
    return
  fi
  # Seen from inside: the folder looked at, in the folder held.
  if [ "$(stat -c %d:%i . .. 2>/dev/null)" != "$rp_id
$rp_here" ]; then
    cd -P /proc/self/fd/6 || :
    exec 6<&-
    say swapped
    return
  fi
  if [ "${rp_id%%:*}" != "${rp_here%%:*}" ]; then
    cd -P /proc/self/fd/6 || :
    exec 6<&-
    say mountpoint
    return
  fi
  # The mounts of the folder and of the one above, where the kernel tells
  # them for open folders: another one at the folder is a mount of its own.
  exec 7<. 8<..
  rp_ids=$(sed -n 's/^mnt_id:[[:space:]]*//p' /proc/self/fdinfo/7 /proc/self/fdinfo/8 2>/dev/null) || rp_ids=''
  exec 7<&- 8<&-
  rp_end='' rp_mid=''
  case $rp_ids in
    *'
'*)
      rp_mid=${rp_ids%%
*}
      [ "$rp_mid" = "${rp_ids#*
}" ] || rp_end=bound
      ;;
  esac
  if [ -z "$rp_end" ] && [ -n "$rp_mid" ]; then
    # rm stays off a file system of another device, and, with each entry
    # named on its line, off one mounted at an entry itself; a bind mount,
    # or an rm that can do neither (BusyBox's), would empty it.
    rp_found=$(rpmounts "$rp_mid" "$([ -n "$rp_onefs" ] && [ -n "$rp_all" ] || echo all)")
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
    exec 6<&-
    if [ "$rp_end" = mounts ]; then said "$rp_found"; fi
    say "$rp_end"
    return
  fi
  rp_words=$(LC_ALL=C find . -mindepth 1 -maxdepth 1 -exec rm -rf ${rp_onefs:+"$rp_onefs"} ${rp_all:+"$rp_all"} -- {} + 2>&1)
  cd -P /proc/self/fd/6 || { exec 6<&-; said "$rp_words"; say failed 1; return; }
  exec 6<&-
  rp_refused=$(printf '%s\n' "$rp_words" | grep -c '^rm: cannot remove ')
  rp_end=removed
  if [ "$rp_refused" = 0 ] && ! printf '%s\n' "$rp_words" | grep -q '^rm: skipping '; then
    if [ "$(ident "./$1")" != "$rp_id" ]; then
      rp_end=moved
    elif ! rp_left=$(LC_ALL=C rmdir -- "./$1" 2>&1); then
      # The folder itself, as rm would have named it.
      rp_words="$rp_words
rm: cannot remove '.': ${rp_left##*: }"
      rp_refused=1
    fi
  fi
  if [ "$rp_refused" != 0 ] || printf '%s\n' "$rp_words" | grep -q '^rm: skipping '; then rp_end="failed $rp_refused"; fi
  said "$rp_words"
  say "$rp_end"
}
