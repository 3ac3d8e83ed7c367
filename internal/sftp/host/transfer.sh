# shellcheck shell=sh
# Copy and move (TransferCommand, transfer.h), run after tag=$7 and the
# functions of functions.sh, for dash, bash
# and BusyBox's sh alike. Its arguments: copy|move, 1|0 (overwrite), src's
# folder, src's name, dst's folder, dst's name, the tag, the names of the
# work folder and of the aside in their folders, and the console's mark.
#
# Descriptors: 3 src's folder, 4 dst's folder (held by hold), 5 the output
# (the held functions'), 6 the work folder, 7 its mark (locked), 8 the
# aside folder, 9 its mark (locked). Each tool names what it acts on as
# /proc/self/fd/N/NAME, which the kernel takes to the folder the
# descriptor holds, whatever has become of the folder's name since. No
# tool that may run long keeps the output, on 5 or on its standard output
# (its words are captured, or go to the work folder), so that nothing holds
# the connection's channel open once the script has ended.
#
# The copy is GNU tar's, through a FIFO in the work folder into a second
# tar that unpacks it as "item" there. tar goes through the source's tree
# by the folders it holds open, each opened relative to the one above and
# never through a link, so that someone who may write the source cannot
# lead it into a folder of theirs by putting a link in place of a folder
# it has not finished. A name that turns into a link between tar's look
# and its open is not opened: that read fails, and so does the copy, whole.
# tar's status 1 (a file changed while it was read) counts as done, as
# for cp. Names are bytes (LC_ALL=C), owners numbers, times to the
# nanosecond (the pax format), holes kept; hard links within the tree stay
# links.
#
# On an overlay or FUSE file system a folder's rename may answer that it
# crosses devices, and mv then moves what the folder holds one entry at a
# time: stopped there, neither name holds a whole copy. There no folder of
# the user's is renamed: the old item, a folder, is removed where it is once
# the copy is whole (clear), and so is a moved source once its copy is in
# place; what is stopped part-way then leaves the other item whole (the
# source, or the copy at dst), and the marks say which.
#
# The mark goes on the script's command line, where other users of the
# host may read it (ps) while the run lasts. That is enough for them to
# write it, not to make a folder pass as the console's: the proof also
# needs the folder to be the login's own and writable by nobody else, and
# such a folder only the login (or root) can fill.
kind=$1 overwrite=$2 src_folder=$3 src_name=$4 dst_folder=$5 dst_name=$6 work_name=$8 aside_name=$9 mark=${10}
src_dir=/proc/self/fd/3 dst_dir=/proc/self/fd/4 work=/proc/self/fd/6 aside=/proc/self/fd/8
running='' work_id='' aside_id='' placed='' source_aside='' source_gone='' left_behind=''
# The script's process number and its start time (clock ticks after boot,
# /proc/PID/stat's 22nd field): together they tell this run from any later
# process of that number, for the file pid in its folders.
started $$
run_start=$st
trap '' PIPE
say start
# The watcher: a script ends when its connection ends. Every second it
# writes an empty line to the output; once that fails (the connection is
# gone, and the sshd that read the output with it) it sends the script TERM,
# as the console's own stop does. It holds nothing but the output, its sleep
# not even that, and it ends with the script (quit stops it; a script
# killed outright it misses within a second).
(
  exec </dev/null >/dev/null 2>&1
  while kill -0 $$ 2>/dev/null; do
    sleep 1 5>&-
    printf '\n' >&5 || kill -TERM $$ 2>/dev/null
  done
) &
watcher=$!
quit() { kill "$watcher" 2>/dev/null; exit "$1"; }
taken() { [ -e "$1" ] || [ -L "$1" ]; }
# described PATH: what a look at PATH itself (never through a link) finds,
# "DEV:INO MODE UID GID SIZE MTIME PERMS" (the identity, then what a copy
# of it keeps: the raw mode, owner, group, size, modification time to the
# nanosecond, the permission bits in octal); empty when nothing is there.
described() { stat -c '%d:%i %f %u %g %s %.9Y %a' -- "$1" 2>/dev/null; }
# arrived PATH ID DESC: the item at PATH, where a rename put it, is the one
# looked at before (ID, DESC: described's identity and the rest): the very
# item, or, where a rename may copy, a copy of it (the same kind, mode,
# owner, size and time). An item put at the old name between the look and
# the rename is neither.
arrived() {
  arrived_look=$(described "$1")
  [ -n "$arrived_look" ] || return 1
  [ "${arrived_look%% *}" != "$2" ] || return 0
  [ -n "$rename_copies" ] && [ "${arrived_look#* }" = "$3" ]
}
# fs_type MOUNT: the file system type of the mount MOUNT (the field after
# " - " on its line of mountinfo, where blanks in names are escaped), in ft.
fs_type() {
  ft=''
  while read -r ft_id ft_rest; do
    [ "$ft_id" = "$1" ] || continue
    ft=${ft_rest#* - }
    ft=${ft%% *}
    break
  done </proc/self/mountinfo
}
# lies_in ID DIR: whether the folder DIR is the item ID or lies in it, by
# the identity of DIR and of each folder above it up to the root.
lies_in() {
  (
    cd -P "$2" 2>/dev/null || exit 1
    while :; do
      # shellcheck disable=SC2046 # the two identities, as two words
      set -- "$1" $(stat -c %d:%i -- . .. 2>/dev/null)
      [ $# = 3 ] || exit 1
      [ "$2" != "$1" ] || exit 0
      [ "$2" != "$3" ] || exit 1
      cd -P .. 2>/dev/null || exit 1
    done
  )
}
# own NAME FD LOCK PARENT: makes NAME in the working folder (held on
# PARENT) as a folder of the script's own and holds it on FD, once it shows
# from inside that it is the one the mkdir made (made). Its file mark then
# gets the console's value and its file pid the script's process number
# and start time ("PID START\n", run_start), and the script holds the mark's
# lock on LOCK while it runs (and so does every tool it starts), so that
# the console's clean-up leaves the folder to it (held.h: removeours).
# own_id is the folder's identity. Fails with 1 when NAME cannot be made or
# marked (the tool's words shown; nothing of it left), 2 when the folder
# entered is not the one made (left as it is, nothing done in it).
own() {
  own_at=$(ident .) own_id=
  # Made at 700 through the umask: "mkdir -m" sets the mode afterwards by
  # the name, which by then may be another folder's.
  own_words=$( (umask 077 && mkdir -- "./$1") 2>&1 5>&-) || { said "$own_words"; return 1; }
  # Not a folder (a file, or a link, put at the name after the mkdir):
  # never entered.
  if [ -L "./$1" ] || [ ! -d "./$1" ]; then
    say not-folder
    return 2
  fi
  cd -P -- "./$1" 2>/dev/null || return 2
  made "$own_at" || return 2
  own_id=$(ident .)
  eval "exec $2<."
  if ! own_words=$( (set -C && printf '%s' "$mark" >./mark && printf '%s %s\n' "$$" "$run_start" >./pid) 2>&1); then
    said "$own_words"
    rm -f ./mark ./pid 2>/dev/null
    eval "exec $2<&-"
    cd -P "/proc/self/fd/$4" && unmake "$1" "$own_id"
    return 1
  fi
  eval "exec $3<./mark"
  if command -v flock >/dev/null 2>&1; then flock -n "$3" 5>&- || true; fi
  return 0
}
# marked FD: the folder held on FD still holds the console's mark, read
# back from inside.
marked() { [ "$(cat -- "/proc/self/fd/$1/mark" 2>/dev/null)" = "$mark" ]; }
# unmake NAME ID: removes the empty folder NAME from the working folder
# while NAME there still shows the folder ID (rmdir takes only an empty
# one, should another be put at the name between the look and the step);
# fails with 1 when NAME shows something else (left alone), 2 when the
# removal failed (the tool's words shown).
unmake() {
  [ "$(ident "./$1")" = "$2" ] || return 1
  unmake_words=$(rmdir -- "./$1" 2>&1 5>&-) || { said "$unmake_words"; return 2; }
}
# drop NAME FD LOCK PARENT ID: the script's own folder NAME, held on FD and
# emptied of all but its mark and pid, loses them and its lock and goes from the
# folder held on PARENT (unmake); fails as unmake does.
drop() {
  marked "$2" || return 1
  drop_words=$(rm -f -- "/proc/self/fd/$2/mark" "/proc/self/fd/$2/pid" 2>&1 5>&-) || { said "$drop_words"; return 2; }
  eval "exec $3<&- $2<&-"
  cd -P "/proc/self/fd/$4" && unmake "$1" "$5"
}
# rid PATH...: removes each PATH, an item in one of the script's own
# folders named through the folder's descriptor (so that it cannot be
# anywhere else), with all it holds, by one rm; fails after showing the
# tool's words.
rid() {
  rid_any=''
  for rid_path; do taken "$rid_path" && rid_any=1; done
  [ -n "$rid_any" ] || return 0
  rid_words=$(rm -rf -- "$@" 2>&1 5>&-) && return 0
  said "$rid_words"
  return 1
}
# tidy: the one clean-up. What the script made and no longer needs goes,
# each by its name in its own folder: the moved source once set aside; the
# copy, its stream and words; the old item once the new one is placed.
# Then each of its folders that holds nothing more; a folder that still
# holds an item (the old one that could not be put back, what is left of
# one that could not be removed) stays, marked. left_behind is set when
# something is not gone.
tidy() {
  if [ -n "$aside_id" ]; then
    if [ -n "$source_aside" ]; then rid "$aside/item" || { say source-left; left_behind=1; }; fi
    if taken "$aside/item"; then
      left_behind=1
    else
      drop "$aside_name" 8 9 3 "$aside_id"
      case $? in 0) ;; 1) say aside-swapped; left_behind=1 ;; *) left_behind=1 ;; esac
    fi
  fi
  if [ -n "$work_id" ]; then
    rid "$work/item" "$work/stream" "$work/words" || left_behind=1
    if [ -n "$placed" ] && taken "$work/old"; then rid "$work/old" || { say old-left; left_behind=1; }; fi
    taken "$work/old" || rid "$work/replaced" || left_behind=1
    if taken "$work/item" || taken "$work/old"; then
      left_behind=1
    else
      drop "$work_name" 6 7 4 "$work_id"
      case $? in 0) ;; 1) say work-swapped; left_behind=1 ;; *) left_behind=1 ;; esac
    fi
  fi
}
# fail MARK...: the run ends with nothing placed. The stop signals are
# ignored from here on (the clean-up must not be cut short), the marks
# said, then the clean-up.
fail() {
  trap '' TERM HUP INT
  for fail_mark; do say "$fail_mark"; done
  tidy
  quit 1
}
# stop: a stop before dst is touched: the step running ends, what the
# script made goes, and the run ends.
stop() {
  trap '' TERM HUP INT
  if [ -n "$running" ]; then
    # shellcheck disable=SC2086 # the numbers of the tools running
    kill -TERM $running 2>/dev/null
    # shellcheck disable=SC2086
    wait $running 2>/dev/null
  fi
  say stopped
  tidy
  quit 143
}
# place FROM ID: renames FROM, the item ID, to dst's name, never over
# what is there (the old item, with overwrite, has left the name already:
# whatever is there now came meanwhile); placed is set once dst's name
# shows ID (or, where a rename may copy, once FROM, in the script's own
# folder, has left its name). Judged by what is at dst, not by FROM's name:
# the user who owns the source's folder may make that name again at once.
# Fails (the words in place_words) when it is not placed, as when something
# came to dst's name meanwhile; place_taken is set then when that is why:
# mv -n leaves FROM as it was, saying nothing (some versions: "not
# replacing"), when something stands at the new name as it renames, which
# may have gone again by the time anyone looks.
place() {
  place_taken=''
  place_words=$(mv -n -T -- "$1" "$dst_dir/$dst_name" 2>&1 5>&-)
  if [ "$(ident "$dst_dir/$dst_name")" = "$2" ] || { [ -n "$rename_copies" ] && ! taken "$1"; }; then
    placed=1
    return 0
  fi
  if [ "$(ident "$1")" = "$2" ]; then
    case $place_words in '' | *'not replacing'*) place_taken=1 ;; esac
  fi
  return 1
}
# restore: the old item, set aside in the work folder's "old", goes back to
# dst's name (mv -n: never over what came there meanwhile); says restored,
# or kept when it stays in "old".
restore() {
  if restore_words=$(mv -n -T -- "$work/old" "$dst_dir/$dst_name" 2>&1 5>&-) && ! taken "$work/old"; then
    say restored
  else
    said "$restore_words"
    say kept
  fi
}
# unwritable: after a rename refused, which of the two folders the login
# may not change (root may change both): the target's, where it would make
# the name, or the source's, from which it would take it.
unwritable() {
  if [ ! -w "$dst_dir/." ]; then
    say unwritable-target
  elif [ ! -w "$src_dir/." ]; then
    say unwritable-source
  fi
}
# set_old_aside: the old item at dst's name goes to the work folder's "old"
# by a rename, while it is what was there when the run began (dst_id): not
# an item put at the name meanwhile, which is put back and left alone
# (target-changed). Where a rename may copy, only an item that is not a
# folder is set aside so (a file's rename is one step on an overlay): a
# folder found there now came meanwhile, and one that comes between that
# look and the rename is copied by mv, so what arrived is compared with
# what was looked at before anything of it is removed. Ends the run on a
# failure: a mv cut short after its rename is undone; one that copied and
# was cut short leaves the item at both names (old-split), each kept as it
# is.
set_old_aside() {
  if [ -n "$rename_copies" ] && [ -d "$dst_dir/$dst_name" ] && [ ! -L "$dst_dir/$dst_name" ]; then
    fail target-changed
  fi
  if ! aside_words=$(mv -T -- "$dst_dir/$dst_name" "$work/old" 2>&1 5>&-); then
    said "$aside_words"
    if taken "$work/old"; then
      if taken "$dst_dir/$dst_name"; then say old-split; else restore; fi
    fi
    fail failed
  fi
  if ! arrived "$work/old" "$dst_id" "$dst_desc"; then
    restore
    fail target-changed
  fi
  say old-aside
}
# empty_here: removes all that the working folder holds (rm works inside
# the folders it holds open and never through a link); fails after showing
# the tool's words, which name what is left as "./NAME".
empty_here() {
  empty_words=$(LC_ALL=C find . -mindepth 1 -maxdepth 1 -exec rm -rf -- {} + 2>&1 5>&-) && [ -z "$empty_words" ] &&
    return 0
  said "$empty_words"
  return 1
}
# clear PARENT NAME ID WHAT: removes the folder NAME, in the folder held on
# PARENT, where it is: entered as hold enters a folder and shown from
# inside to be the item ID, emptied from inside, then removed by its name
# while the name still shows it. Says WHAT-removing once the removal begins
# and WHAT-removed once the folder is gone. Fails with 1 when it is not the
# item ID (left as it is), 2 when it could not be entered (nothing
# removed), 3 when the removal began and did not end (what is left stays at
# NAME; the tool's words shown). The working folder is PARENT's again after.
clear() {
  cd -P "/proc/self/fd/$1" || return 2
  clear_at=$(ident .)
  cd -P -- "./$2" 2>/dev/null || return 2
  if [ "$(ident .)" != "$3" ] || [ "$(ident ..)" != "$clear_at" ]; then
    cd -P "/proc/self/fd/$1" || return 1
    return 1
  fi
  say "$4-removing"
  empty_here
  clear_status=$?
  cd -P "/proc/self/fd/$1" || return 3
  [ "$clear_status" = 0 ] || return 3
  unmake "$2" "$3" || return 3
  say "$4-removed"
}
# copy_tree: src, read by one tar, unpacked by another as the work folder's
# item; read_status and write_status are theirs.
copy_tree() {
  read_status='' write_status=1
  copy_words=$(mkfifo -m 600 -- "$work/stream" 2>&1 5>&-) || { said "$copy_words"; return; }
  LC_ALL=C tar -C "$src_dir" --format=posix --numeric-owner --no-unquote -S -cf - -- "$src_name" \
    >"$work/stream" 2>>"$work/words" 5>&- &
  reading=$!
  LC_ALL=C tar -C "$work" --numeric-owner --transform 's,^[^/]*,item,S' -xpf - \
    <"$work/stream" >/dev/null 2>>"$work/words" 5>&- &
  writing=$!
  running="$reading $writing"
  wait "$reading"
  read_status=$?
  wait "$writing"
  write_status=$?
  running=
  if [ -s "$work/words" ]; then said "$(cat -- "$work/words" 2>/dev/null)"; fi
}
# keep_owner: a copy over a regular file that is itself a regular file
# takes the replaced file's owner, group and mode, as a save keeps them
# (cp over an existing file writes into it and so keeps them too): the
# owner where the login may give it, else the group alone where it may;
# the mode after the owner, whose change clears the set-id bits.
keep_owner() {
  case $dst_desc in 8???' '*) ;; *) return 0 ;; esac
  if [ ! -f "$work/item" ] || [ -L "$work/item" ]; then return 0; fi
  set -f
  # shellcheck disable=SC2086 # the fields of the look
  set -- $dst_desc
  set +f
  chown -- "$2:$3" "$work/item" 2>/dev/null 5>&- || chown -- ":$3" "$work/item" 2>/dev/null 5>&- || :
  keep_words=$(chmod -- "$6" "$work/item" 2>&1 5>&-) || { said "$keep_words"; return 1; }
}

hold "$src_folder" || quit 1
exec 3<.
say source-held
# One folder for both is held once.
if [ "$dst_folder" = "$src_folder" ]; then
  exec 4<&3
else
  hold "$dst_folder" || quit 1
  exec 4<.
fi
# The two folders and the source in one look, the target in a second where
# something is there: identities, and what a copy keeps.
set -f
# shellcheck disable=SC2046 # the fields of the look
set -- $(stat -c '%d:%i %f %u %g %s %.9Y %a' -- "$src_dir/." "$dst_dir/." "$src_dir/$src_name" 2>/dev/null)
set +f
[ $# -ge 14 ] || fail failed
src_dev=${1%%:*} dst_dev=${8%%:*}
shift 14
dst_id='' dst_desc=''
if taken "$dst_dir/$dst_name"; then
  dst_look=$(described "$dst_dir/$dst_name")
  dst_id=${dst_look%% *}
  [ -z "$dst_look" ] || dst_desc=${dst_look#* }
  say there
fi
[ $# = 7 ] || fail no-source
src_id=$1
shift
src_desc=$*
if [ -d "$src_dir/$src_name" ] && [ ! -L "$src_dir/$src_name" ] && lies_in "$src_id" "$dst_dir"; then fail inside; fi
if [ -n "$dst_id" ] && [ -d "$dst_dir/$dst_name" ] && [ ! -L "$dst_dir/$dst_name" ] && lies_in "$dst_id" "$src_dir"; then
  fail around
fi
[ "$src_id" != "$dst_id" ] || fail same

same_mount='' rename_copies=''
mount_id 3
src_mount=$mid
mount_id 4
dst_mount=$mid
# On an overlay or FUSE file system a rename within one mount may answer
# that it crosses devices, and mv then copies and deletes, without a stop
# of its own: there a move is a copy, and no folder is renamed away.
for m in "$src_mount" "$dst_mount"; do
  fs_type "$m"
  case $ft in overlay* | fuse*) rename_copies=1 ;; esac
done
if [ -z "$src_mount" ] || [ -z "$dst_mount" ]; then
  # Where the kernel does not say which mount a descriptor is on.
  for d in "$src_dir/." "$dst_dir/."; do
    case $(stat -f -c %T -- "$d" 2>/dev/null) in overlay* | fuse*) rename_copies=1 ;; esac
  done
fi
if [ "$kind" = move ] && [ -z "$rename_copies" ] && [ -n "$src_mount" ] && [ "$src_mount" = "$dst_mount" ] &&
  [ "$src_dev" = "$dst_dev" ]; then
  same_mount=1
fi
if [ -z "$same_mount" ]; then
  case $(tar --version 2>/dev/null) in *'GNU tar'*) ;; *) fail no-tar ;; esac
fi
if [ "$overwrite" != 1 ] && taken "$dst_dir/$dst_name"; then fail exists; fi

if [ -n "$same_mount" ] && [ "$overwrite" != 1 ]; then
  say rename
  trap '' TERM HUP INT
  if ! place "$src_dir/$src_name" "$src_id"; then
    { [ -n "$place_taken" ] || taken "$dst_dir/$dst_name"; } && fail exists
    said "$place_words"
    unwritable
    fail failed
  fi
  say placed
  say clean
  quit 0
fi

cd -P "$dst_dir" || fail failed
trap '' TERM HUP INT
own "$work_name" 6 7 4
case $? in 0) work_id=$own_id ;; 1) fail no-work ;; *) fail foreign ;; esac
trap stop TERM HUP INT
if [ -n "$same_mount" ]; then
  say rename
  new_item=$src_dir/$src_name new_id=$src_id
else
  say copy
  marked 6 || fail foreign
  copy_tree
  # A reading tar that was killed leaves the other one an archive cut
  # short: the read is what failed.
  [ "${read_status:-0}" -le 128 ] || fail unread failed
  [ "$write_status" = 0 ] || fail failed
  case $read_status in 0 | 1) ;; *) fail unread failed ;; esac
  new_item=$work/item new_id=$(ident "$work/item")
  if [ "$kind" = copy ] && [ -n "$dst_id" ] && [ "$overwrite" = 1 ]; then keep_owner || fail failed; fi
fi
trap '' TERM HUP INT
if taken "$dst_dir/$dst_name"; then
  [ "$overwrite" = 1 ] || fail exists
  marked 6 || fail foreign
  # Only what was at dst's name when the run began is replaced: not an item
  # put there meanwhile (one of root's, say, that the user who owns the
  # folder may rename there but not remove).
  [ "$(ident "$dst_dir/$dst_name")" = "$dst_id" ] || fail target-changed
  say old-moving
  if [ -n "$rename_copies" ] && [ -d "$dst_dir/$dst_name" ] && [ ! -L "$dst_dir/$dst_name" ]; then
    # The copy is whole in the work folder and the source where it was:
    # from here the old folder goes where it is.
    clear 4 "$dst_name" "$dst_id" old
    case $? in 0) ;; 1) fail target-changed ;; *) fail failed ;; esac
  else
    set_old_aside
  fi
fi
say placing
if ! place "$new_item" "$new_id"; then
  if [ -n "$place_taken" ] || taken "$dst_dir/$dst_name"; then
    # Something came to dst's name meanwhile: left as it is (and the old
    # item, set aside, stays in "old" where it cannot go back).
    if taken "$work/old"; then restore; fi
    [ "$overwrite" = 1 ] && fail target-changed
    fail exists
  fi
  said "$place_words"
  [ -n "$same_mount" ] && unwritable
  if taken "$work/old"; then restore; fi
  fail failed
fi
say placed
# The old item in the work folder is the replaced one from now on: the
# file replaced beside it lets a later clean-up remove them (without it,
# "old" may be the only copy of the target's item: held.h, removeours).
if taken "$work/old"; then
  words=$( (set -C && : >"$work/replaced") 2>&1 5>&-) || said "$words"
fi

if [ "$kind" = move ] && [ -z "$same_mount" ]; then
  if [ -n "$rename_copies" ] && [ -d "$src_dir/$src_name" ] && [ ! -L "$src_dir/$src_name" ]; then
    # Its copy is in place: the moved folder goes where it is, while it is
    # what was copied.
    clear 3 "$src_name" "$src_id" source
    case $? in 0) source_gone=1 ;; 1) say source-changed ;; 2) ;; *) say source-left ;; esac
  else
    # The source goes aside only while its name shows what was copied,
    # looked at once the aside is made (its appearing is what someone who
    # would put another item at the name waits for) and again after the
    # step.
    if cd -P "$src_dir"; then
      own "$aside_name" 8 9 3
      case $? in 0) aside_id=$own_id ;; 1) say no-aside ;; *) say foreign ;; esac
    fi
    if [ -z "$aside_id" ] || ! marked 8; then
      :
    elif [ "$(ident "$src_dir/$src_name")" != "$src_id" ] ||
      { [ -n "$rename_copies" ] && [ -d "$src_dir/$src_name" ] && [ ! -L "$src_dir/$src_name" ]; }; then
      # (A folder there now, where a rename may copy, came meanwhile: the
      # source was looked at as something else.)
      say source-changed
    elif ! words=$(mv -T -- "$src_dir/$src_name" "$aside/item" 2>&1 5>&-); then
      said "$words"
    elif arrived "$aside/item" "$src_id" "$src_desc"; then
      # (Where a rename may copy, what arrived is a copy of what was
      # copied, compared before anything of it is removed.)
      source_aside=1 source_gone=1
      say source-aside
    else
      # Something else came to the name between the look and the step: back,
      # or, should the name be taken again, kept in the aside and named.
      words=$(mv -n -T -- "$aside/item" "$src_dir/$src_name" 2>&1 5>&-) || said "$words"
      say source-changed
      if taken "$aside/item"; then say aside-kept; fi
    fi
  fi
  # The source stays where it was: not clean, whatever else went.
  [ -n "$source_gone" ] || left_behind=1
fi
tidy
[ -n "$left_behind" ] && quit 1
say clean
quit 0
