# shellcheck shell=sh
# The functions every command that changes something on a host is built on
# (held.h), for dash, bash and BusyBox's sh alike. The command sets tag
# first. Names of their own variables start with the function's letter (h
# for hold, w for writer, r for removeours), so that a script's variables
# are left alone.
#
# What they print is read by one reader (ReadHostOutput, held.h): a mark is
# a line of its own, "<varnok-TAG WORD...>", whose words are the script's
# own (numbers, identities, hex), never a name; a tool's words, and every
# name, go as hex (said, refused), so that nothing a user may name a file
# can stand as a mark. A holder's job puts the number of the request it
# answers (sid) first in every mark it says.
exec 5>&1
me=$(id -u)
sid=''
say() { printf '\n<varnok-%s %s%s>\n' "$tag" "${sid:+$sid }" "$*" >&5 2>/dev/null; return 0; }
# hexof TEXT: TEXT as lower-case hex, "-" when empty.
hexof() {
  [ -n "$1" ] || { printf -- -; return 0; }
  printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'
}
# said WORDS: a tool's words, cut to 4000 bytes, as marks "said HEX" of at
# most 1000 bytes each (a line stays whole on a pipe that other jobs of a
# holder write to as well).
said() {
  [ -n "$1" ] || return 0
  { printf '%.4000s\n' "$1" | od -An -v -tx1 | tr -d ' \n' | fold -w 2000; echo; } | while IFS= read -r sh_hex; do
    [ -z "$sh_hex" ] || say said "$sh_hex"
  done
}
# refused KIND PATH [WHO]: the walk's refusal (FindWalkRefusal), the path cut
# to 1500 bytes.
refused() {
  say refused "$1" "$(hexof "$(printf '%.1500s' "$2")")" "$(hexof "${3-}")"
  return 1
}
ident() { stat -c %d:%i -- "$1" 2>/dev/null; }
# mount_id FD: the mount id of what the descriptor FD holds open, as the
# kernel tells it (fdinfo's "mnt_id"), in mid; "" where it does not. Its
# own IFS: callers may have set another one.
# shellcheck disable=SC2034 # mid is for the callers
mount_id() {
  mid=''
  while IFS=' 	' read -r mi_key mi_value; do
    [ "$mi_key" != mnt_id: ] || mid=$mi_value
  done 2>/dev/null <"/proc/self/fdinfo/$1"
}
# writer LINK: who but root and this login may put something else in the
# place of LINK in the working folder; nothing when nobody may. The
# folder's owner always may; in a sticky folder only the link's owner
# besides; otherwise everyone, or a group's members, that may write it.
writer() {
  wu=$(stat -c %u .) && wm=$(stat -c %a .) || return 1
  if [ "$wu" != 0 ] && [ "$wu" != "$me" ]; then printf 'u:%s' "$(stat -c %U .)"; return 0; fi
  wm=$((0$wm))
  if [ $((wm & 512)) != 0 ]; then
    wl=$(stat -c %u -- "$1") || return 1
    [ "$wl" = 0 ] || [ "$wl" = "$me" ] || printf 'u:%s' "$(stat -c %U -- "$1")"
    return 0
  fi
  if [ $((wm & 2)) != 0 ]; then printf 'o:'; elif [ $((wm & 16)) != 0 ]; then printf 'g:%s' "$(stat -c %G .)"; fi
  return 0
}
# hold DIR: DIR becomes the working folder, entered one name at a time from
# the folder held before, each step checked from inside; a link is followed
# only where nobody else may have put it (writer), by walking what it says.
hold() {
  case $1 in /*) hp=$1 ;; *) hp=$HOME/$1 ;; esac
  # At once where the kernel, asked afterwards, places the folder entered at
  # the very path asked for: no link on the way, nothing swapped in while
  # going there (the folder entered is the one at that path). Otherwise
  # one name at a time.
  case $hp in
    / | *//* | */./* | */../* | */. | */.. | */) ;;
    *)
      if cd -P -- "$hp" 2>/dev/null; then
        # Where the shell is known to set PWD from the kernel (getcwd) right
        # after its cd -P (pwd_told: dash and BusyBox's, never bash, which
        # works it out from the names), that is the kernel's word, with no
        # process to ask.
        if [ -n "${pwd_told-}" ]; then
          [ "$PWD" = "$hp" ] && return 0
        else
          hr=$(readlink /proc/self/cwd 2>/dev/null && echo .) && [ "${hr%??}" = "$hp" ] && return 0
        fi
      fi
      ;;
  esac
  hp=${hp#/} ha='' hl=0
  cd -P / || { refused denied /; return 1; }
  while [ -n "$hp" ]; do
    hn=${hp%%/*}
    case $hp in */*) hp=${hp#*/} ;; *) hp='' ;; esac
    case $hn in
      '' | .) continue ;;
      ..)
        # The folder above, as this one sees it, is the one entered.
        hi=$(ident ..)
        cd -P .. || { refused denied "$ha/.."; return 1; }
        [ "$(ident .)" = "$hi" ] || { refused swapped "$ha/.."; return 1; }
        ha=${ha%/*}
        continue
        ;;
    esac
    if [ -L "./$hn" ]; then
      hl=$((hl + 1))
      [ "$hl" -le 40 ] || { refused loop "$ha/$hn"; return 1; }
      hw=$(writer "./$hn") || { refused denied "$ha/$hn"; return 1; }
      [ -z "$hw" ] || { refused link "$ha/$hn" "$hw"; return 1; }
      ht=$(readlink -- "./$hn" && echo .) || { refused denied "$ha/$hn"; return 1; }
      ht=${ht%??}
      case $ht in
        /*) cd -P / || { refused denied /; return 1; }; ha='' hp=${ht#/}${hp:+/$hp} ;;
        *) hp=$ht${hp:+/$hp} ;;
      esac
      continue
    fi
    # The folder held and the one at the name, looked at before the step and
    # seen again from inside after it: a link put at the name meanwhile
    # (even to a mount point beside it, whose ".." is the same) is found out.
    hi=$(stat -c %d:%i -- . "./$hn" 2>/dev/null)
    if ! cd -P "./$hn" 2>/dev/null; then
      if [ ! -e "./$hn" ]; then refused missing "$ha/$hn"
      elif [ ! -d "./$hn" ]; then refused notdir "$ha/$hn"
      else refused denied "$ha/$hn"; fi
      return 1
    fi
    [ "$(stat -c %d:%i -- .. . 2>/dev/null)" = "$hi" ] || { refused swapped "$ha/$hn"; return 1; }
    ha=$ha/$hn
  done
  return 0
}
# started PID: the process's start time (field 22 of /proc/PID/stat) in
# st, so that a number the kernel gave to another process since is never
# taken for the one meant; st empty (and false) for a process that ended.
started() {
  st=''
  read -r st_line 2>/dev/null <"/proc/$1/stat" || return 1
  st_line=${st_line##*) }
  set -f
  # shellcheck disable=SC2086 # the fields after the name
  set -- $st_line
  set +f
  [ "$1" != Z ] || return 1
  st=${20-}
}
# busyours: the working folder is a work folder whose script still runs:
# it holds the lock of its mark (flock), or, on a host without flock, the
# process its file "pid" names ("PID START", START the process's start
# time in clock ticks after boot, field 22 of /proc/PID/stat) still runs.
busyours() {
  if command -v flock >/dev/null 2>&1; then
    flock -n ./mark true 2>/dev/null && return 1
    return 0
  fi
  if [ ! -f ./pid ] || [ -L ./pid ]; then return 1; fi
  read -r rp rs <./pid 2>/dev/null || return 1
  case $rp in '' | *[!0-9]*) return 1 ;; esac
  started "$rp" && [ "$st" = "$rs" ]
}
# unshared: whether the working folder is the login's and nobody else may
# write it, as a mkdir under umask 077 makes it: at mode 700, or 2700 where
# the folder above has the set-group-ID bit (a shared group's folder passes
# it on to every folder made in it; it gives the group no right there).
unshared() {
  us_look=$(stat -c '%u %a' . .. 2>/dev/null) || return 1
  case $us_look in
    "$me 700
"*) return 0 ;;
    "$me 2700
"*) [ $((0${us_look##* } & 1024)) != 0 ] ;;
    *) return 1 ;;
  esac
}
# made AT: whether the working folder is the one that a mkdir in the
# folder AT (its identity) just made: its ".." is AT and it lies on AT's
# own device (a mount root's ".." is the folder it is mounted in: a file
# system mounted at the name, which may claim any owner and mode, is no
# folder made there); it is the login's, at the mode it was made with
# (unshared: nobody else may write it) and empty; and, where the file
# system tells when a folder was born, nothing has changed it since (its
# change time is its birth time). A folder put at the name between the
# mkdir and the step in (one of root's that lies in a user's folder, which
# that user may rename there but not change) fails one of them: it holds
# something, has another mode, or was moved there, which changed it.
made() {
  # The folder above's identity, and this one's times, in one look (the
  # identity alone where a stat knows no such times).
  made_look=$(stat -c '%d:%i %.9W %.9Z' -- .. . 2>/dev/null) || made_look=$(ident ..)
  [ "${made_look%% *}" = "$1" ] || return 1
  [ "$(stat -c %d . 2>/dev/null)" = "${1%%:*}" ] || return 1
  unshared || return 1
  [ -z "$(ls -A . 2>&1)" ] || return 1
  made_times=${made_look#*
}
  made_times=${made_times#* }
  # Not told (0, or a stat without birth times): the other proofs stand.
  case $made_times in [1-9]*.*' '[1-9]*.*) ;; *) return 0 ;; esac
  [ "${made_times% *}" = "${made_times#* }" ]
}
# binof ID: the name of the folder in which removeours takes away the item
# ID that is not a folder.
binof() { rb=.varnok-gone-$(printf %s "$1" | tr : -); }
# binclear: the folder $rb that a stop left empty (between binout's mkdir
# and its move, or its removal and its rmdir) goes, seen from inside to be
# one such: in the working folder (its ".."; fd 6 holds that folder) and
# on its device, the login's, at the mode it was made with (unshared), and
# empty. Removing an empty
# folder loses nothing, and nobody else may write such a one; a folder of
# that name that holds anything, or is another's, is left as it is (binout
# then fails on it, naming it).
binclear() {
  if [ ! -d "./$rb" ] || [ -L "./$rb" ]; then return 0; fi
  # The working folder's identity and device.
  bc_at=$(stat -c '%d:%i %d' . 2>/dev/null) || return 0
  cd -P -- "./$rb" 2>/dev/null || return 0
  bc_look=$(stat -c '%d:%i %d' . .. 2>/dev/null)
  bc_shut=''
  if unshared; then bc_shut=1; fi
  bc_empty=$(ls -A . 2>&1)
  cd -P /proc/self/fd/6 || return 0
  bc_self=${bc_look%%
*}
  bc_up=${bc_look#*
}
  bc_id=${bc_self%% *}
  [ -n "$bc_shut" ] && [ "${bc_self#* }" = "${bc_at#* }" ] || return 0
  [ "$bc_up" = "$bc_at" ] || return 0
  if [ -z "$bc_empty" ] && [ "$(ident "./$rb")" = "$bc_id" ]; then rmdir -- "./$rb" 2>/dev/null; fi
  return 0
}
# binout NAME ID: NAME in the working folder, the item ID that is not a
# folder, goes. A file is removed only by a name that nobody else may
# change: it is moved (through the working folder's descriptor) into a
# folder that the step makes for it (made), and removed there while it
# shows ID; anything else found there goes back to NAME. The folder goes
# once empty, by its name only while the name still shows it. One that a
# stop left empty goes first (binclear), so that it never stands in the
# way of the next removal of an item with that identity.
binout() {
  binof "$2"
  rb_at=$(ident .)
  exec 6<.
  binclear
  rb_words=$( (umask 077 && LC_ALL=C mkdir -- "./$rb") 2>&1 5>&-) || {
    exec 6<&-
    said "$rb_words"
    say failed
    return 0
  }
  if ! cd -P -- "./$rb" 2>/dev/null || ! made "$rb_at"; then
    # Another folder put at the name: left as it is, nothing done in it.
    cd -P /proc/self/fd/6 || :
    exec 6<&-
    say failed
    return 0
  fi
  rb_id=$(ident .)
  rk=removed
  if ! rb_words=$(LC_ALL=C mv -T -- "/proc/self/fd/6/$1" ./x 2>&1 5>&-); then
    said "$rb_words"
    rk=failed
  elif [ "$(ident ./x)" = "$2" ]; then
    rb_words=$(LC_ALL=C rm -f -- ./x 2>&1 5>&-) || { said "$rb_words"; rk=failed; }
  else
    # Another item was put at the name since the look: back where it was,
    # or, should the name have been taken again, kept here and named.
    rk=notours
    LC_ALL=C mv -n -T -- ./x "/proc/self/fd/6/$1" 2>/dev/null 5>&-
    if [ -e ./x ] || [ -L ./x ]; then
      said "left at ./$rb/x"
      rk=failed
    fi
  fi
  cd -P /proc/self/fd/6 || :
  exec 6<&-
  if [ ! -e "./$rb/x" ] && [ ! -L "./$rb/x" ] && [ "$(ident "./$rb")" = "$rb_id" ]; then rmdir -- "./$rb" 2>/dev/null; fi
  say "$rk"
}
# binleft ID: after a stop between binout's move and its removal, the item
# ID left in its folder goes, found there from inside; a folder of that
# name that holds anything else is left alone, and one left empty goes
# (binclear).
binleft() {
  binof "$1"
  if [ ! -d "./$rb" ] || [ -L "./$rb" ]; then return 1; fi
  exec 6<.
  rb_at=$(ident .)
  rk=''
  if cd -P -- "./$rb" 2>/dev/null && [ "$(ident ..)" = "$rb_at" ] &&
    unshared && [ "$(ls -A . 2>&1)" = x ] &&
    [ "$(ident ./x)" = "$1" ]; then
    rb_id=$(ident .)
    rk=removed
    rb_words=$(LC_ALL=C rm -f -- ./x 2>&1 5>&-) || { said "$rb_words"; rk=failed; }
  fi
  cd -P /proc/self/fd/6 || :
  if [ -z "$rk" ]; then
    binclear
    exec 6<&-
    return 1
  fi
  exec 6<&-
  if [ "$rk" = removed ] && [ "$(ident "./$rb")" = "$rb_id" ]; then rmdir -- "./$rb" 2>/dev/null; fi
  say "$rk"
}
# removeours NAME PROOF: NAME in the working folder goes when PROOF shows it
# is what the console made ("item:DEV:INO", or "work:MARK" for a folder of
# the console's own holding the file mark with MARK): a folder emptied from
# inside and then removed by its name only while the name still shows it,
# anything else as binout takes it away.
removeours() {
  ri=$(ident "./$1")
  if [ -z "$ri" ]; then
    if [ -e "./$1" ] || [ -L "./$1" ]; then
      say failed
    else
      case $2 in item:*) binleft "${2#item:}" && return 0 ;; esac
      say gone
    fi
    return 0
  fi
  case $2 in
    item:*) [ "$ri" = "${2#item:}" ] || { say notours; return 0; } ;;
    work:*) if [ ! -d "./$1" ] || [ -L "./$1" ]; then say notours; return 0; fi ;;
    *) say notours; return 0 ;;
  esac
  if [ ! -d "./$1" ] || [ -L "./$1" ]; then
    binout "$1" "$ri"
    return 0
  fi
  rh=$(ident .)
  exec 6<.
  cd -P "./$1" || { exec 6<&-; say failed; return 0; }
  rk=''
  if [ "$(ident .)" != "$ri" ]; then
    rk=notours
  elif [ "${2%%:*}" = work ]; then
    if [ "$(ident ..)" != "$rh" ] || [ "$(stat -c %u .)" != "$me" ] || [ $((0$(stat -c %a .) & 18)) != 0 ] ||
      [ ! -f ./mark ] || [ -L ./mark ] || [ "$(cat ./mark 2>/dev/null)" != "${2#work:}" ]; then
      rk=notours
    elif busyours; then
      rk=busy
    elif { [ -e ./old ] || [ -L ./old ]; } && [ ! -e ./replaced ]; then
      rk=holds
    fi
  fi
  if [ -n "$rk" ]; then cd -P /proc/self/fd/6 || :; exec 6<&-; say "$rk"; return 0; fi
  re=$(LC_ALL=C find . -mindepth 1 -maxdepth 1 -exec rm -rf -- {} + 2>&1)
  cd -P /proc/self/fd/6 || { exec 6<&-; said "$re"; say failed; return 0; }
  exec 6<&-
  if [ "$(ident "./$1")" = "$ri" ]; then re=$re$(LC_ALL=C rmdir -- "./$1" 2>&1); fi
  if [ -n "$re" ]; then said "$re"; say failed; return 0; fi
  say removed
}
