# shellcheck shell=sh
# The holder (HolderCommand, held.h), after tag=$1 and the functions: one
# shell per file-manager session, on the session's own connection, that
# holds folders, and files it makes, for the session's SFTP requests, which
# then name them as /proc/PID/cwd/NAME and /proc/PID/fd/3: the kernel takes
# such a path to what the process PID holds, whatever has become of the
# names meanwhile.
#
# A request is a line "ID VERB ARG...", ID a number of the console's, a
# name escaped for printf %b (EscapeForPrintf, held.h); every mark of its
# answer is led by ID. Each request runs as a job of its own, a child of the
# holder, so that a slow one (a long removal, an open that waits) never
# holds up the others; the holder itself only starts jobs and ends them.
#   ID hold DIR [NAME]    walks to DIR (hold) and stays there: "held PID
#                         DEV:INO", PID the job's own, DEV:INO the folder's,
#                         followed, with NAME, by what a look at NAME there
#                         says (look's words after "look"); or a refusal.
#   ID at DIR VERB ARG... walks to DIR and answers VERB (look, chmod, mkdir,
#                         rename, rmpath: remove-path.sh, place: below)
#                         there at once, holding nothing afterwards: one
#                         request for an action that needs the folder only
#                         for that moment.
#   ID look JOB NAME      in the folder that the job of request JOB holds:
#                         "look MODE DEV:INO UID GID" (stat's %f %d:%i %u
#                         %g), or "look none".
#   ID remove JOB NAME PROOF   removeours there.
#   ID chmod JOB NAME MODE [open]  the mode of NAME itself there, on what
#                         one look found, never through a link: a folder
#                         from inside it, and, with open, a regular file on
#                         what was opened, each only while it is what the
#                         look found ("chmodded", "link", "other",
#                         "regular PID" for a file without open, the job
#                         then holding the folder until released, "swapped",
#                         "missing", "unopened" when it could not be entered
#                         or opened, or "failed" after the tool's words).
#   ID open JOB NAME      opens NAME in that folder for writing, only a
#                         regular file and only while it is what a look
#                         found, and stays with it open on fd 3: "opened PID
#                         DEV:INO" (a file written in place, never through a
#                         link, never a FIFO that would keep the open
#                         waiting); or "link", "other", "swapped",
#                         "missing", "failed".
#   ID mkdir JOB NAME     makes the folder NAME there: "madedir", or
#                         "exists", or "failed" after the tool's words.
#   ID at DIR rename NAME TODIR TONAME HOW   NAME in DIR becomes TONAME in
#                         TODIR (walked to as well, unless the same), in one
#                         step of the kernel's (renameat2): HOW "keep" never
#                         replaces what is at TONAME, "replace" replaces it
#                         as rename(2) does. "renamed"; "exists" (keep:
#                         something is there, left as it is), "inway"
#                         (replace: a folder, or an item of another kind,
#                         that one step cannot replace), "missing" (NAME
#                         went), "unsupported" (no such step here: the
#                         console renames otherwise), "swapped back" or
#                         "swapped kept" (what came to TONAME is not what
#                         was at NAME as the step was asked for: put back
#                         at NAME, or left at TONAME where that failed), or
#                         "failed" after the tool's words.
#   ID release JOB        ends the job of request JOB: "released".
# A request with a verb (or an "at" verb) that this holder does not know is
# answered "unknown".
# A job that ends on its own says "gone" when what it was to act in is no
# longer held. A job that holds something stays until it is released or the
# holder ends; it looks every few seconds whether the holder still runs, so
# that one left behind by a holder killed outright ends by itself. The
# holder ignores hang-ups and stops, and ends, with its jobs, once its
# input ends.
#
# The first line of input is passed over (the SFTP INIT that tells a login
# for SFTP only, held.cpp).
holder=$$
held=''
# The holder's start time (started): a job that stays looks whether the
# holder still runs, that very process, and not another given its number.
started "$holder"
holder_st=$st
# alive ENTRY: whether the job of a held entry "ID:PID:START" still runs,
# that very process (started); its process in lv_pid.
alive() {
  lv_rest=${1#*:}
  lv_pid=${lv_rest%%:*}
  started "$lv_pid" && [ -n "${lv_rest#*:}" ] && [ "$st" = "${lv_rest#*:}" ]
}
# jobof ID: the process of the job of request ID in lv_pid, while it runs.
jobof() {
  for jo_entry in $held; do
    case $jo_entry in
      "$1":*)
        alive "$jo_entry"
        return
        ;;
    esac
  done
  return 1
}
# stay: the job keeps what it holds until it is killed or the holder ends;
# it keeps nothing of the holder's output, so that the connection's channel
# closes with the holder.
stay() {
  exec >/dev/null 2>&1 5>&-
  while started "$holder" && [ "$st" = "$holder_st" ]; do
    (cd / && exec sleep 5 3>&-)
  done
  exit 0
}
# opener: the perl program that a job of open goes on as (exec, with its
# own number), where perl runs: it opens NAME for writing itself, a regular
# file with the identity DEV:INO, never through a link and never waiting
# on a FIFO (O_NOFOLLOW, O_NONBLOCK), puts what it opened on fd 3, answers
# "opened PID DEV:INO", or "swapped" (a link or another item at the name
# now), "failed", and stays as stay does.
#   NAME DEV:INO TAG SID HOLDER START
# shellcheck disable=SC2016 # perl's own variables
opener='
my ($name, $want, $tag, $sid, $holder, $since) = @ARGV;
open(my $out, ">&=", 5) or exit 0;
sub answer { syswrite($out, "\n<varnok-$tag $sid @_>\n"); }
my $f;
if (!sysopen($f, $name, O_RDWR | O_NOFOLLOW | O_NONBLOCK)) {
  answer($!{ELOOP} ? "swapped" : "failed");
  exit 0;
}
my @s = stat($f);
if (!(-f _ && "$s[0]:$s[1]" eq $want)) {
  answer("swapped");
  exit 0;
}
fcntl($f, F_SETFL, fcntl($f, F_GETFL, 0) & ~O_NONBLOCK);
# Fd 3 is free in a job: the lowest one at or above it is 3.
if (fileno($f) != 3) {
  my $n = fcntl($f, F_DUPFD, 3);
  if (!defined $n || $n != 3) { answer("failed other"); exit 0 }
  close($f);
}
answer("opened", $$, $want);
close($out);
open(STDOUT, ">", "/dev/null");
open(STDERR, ">&", \*STDOUT);
for (;;) {
  open(my $p, "<", "/proc/$holder/stat") or last;
  my $line = <$p>;
  close($p);
  $line =~ s/^.*\) //s;
  my @v = split(" ", $line);
  last if $v[0] eq "Z" || !defined $v[19] || $v[19] ne $since;
  sleep 5;
}
exit 0;
'
# watch WORD: a watch over the open on fd 3 that the job makes next (until
# unwatch), for a host without perl, whose shell cannot open without
# waiting: should the open still wait after a few seconds (a FIFO put at
# the name meanwhile waits for its other end), the job is ended, saying
# WORD. It ends only that job, the very process (started), while it still
# waits. unwatch ends the watch (KILL: the holder's jobs ignore TERM); its
# sleep, which holds nothing, ends by itself.
watch() {
  started "$jp"
  wt_job=$st
  (
    sleep 5 3>&- 5>&-
    [ ! -e "/proc/$jp/fd/3" ] && started "$jp" && [ "$st" = "$wt_job" ] && say "$1" && kill -9 "$jp"
  ) </dev/null >/dev/null 2>&1 &
  wt_pid=$!
  started "$wt_pid"
  wt_st=$st
}
unwatch() {
  if started "$wt_pid" && [ "$st" = "$wt_st" ]; then kill -9 "$wt_pid" 2>/dev/null; fi
  wait "$wt_pid" 2>/dev/null
  return 0
}
# within JOB: the working folder becomes the folder the job of request JOB
# holds; "gone" when it holds none any more.
within() {
  jobof "$1" && cd -P "/proc/$lv_pid/cwd" 2>/dev/null && return 0
  say gone
  return 1
}
# unescape TEXT: the name a request sent (printf %b of its escapes), in un.
unescape() {
  case $1 in
    *\\*)
      un=$(printf '%bx' "$1")
      un=${un%x}
      ;;
    *) un=$1 ;;
  esac
}
# looked NAME: what a look at NAME says: "MODE DEV:INO UID GID" (stat's %f
# %d:%i %u %g), or "none".
looked() {
  if [ -e "./$1" ] || [ -L "./$1" ]; then
    stat -c '%f %d:%i %u %g' -- "./$1" 2>/dev/null || echo none
  else
    echo none
  fi
}
# shellcheck disable=SC2046 # the look's words go as words
look() { say look $(looked "$1"); }
makedir() {
  if [ -e "./$1" ] || [ -L "./$1" ]; then say exists; return; fi
  if md_words=$(LC_ALL=C mkdir -- "./$1" 2>&1); then say madedir; return; fi
  if [ -e "./$1" ] || [ -L "./$1" ]; then say exists; return; fi
  said "$md_words"
  say failed
}
# opened NAME: NAME in the working folder open for reading on fd 3, never
# made: a name that went meanwhile fails. The shell's open, for a host
# without perl: it follows a link, so the caller looks afterwards whether
# the name is one now; and a FIFO put at the name after the look keeps it
# waiting for a writer, which the watch ends, saying "swapped".
opened() {
  watch swapped
  command exec 3<"./$1" 2>/dev/null
  op_rc=$?
  unwatch
  return $op_rc
}
# openedas NAME LOOK: opened, then checked: the name is no link now (the
# open would have followed one) and what was opened is what the look found
# (LOOK, "%f %d:%i"). Fails with 1 where nothing was opened, with 2 where
# something else was.
openedas() {
  opened "$1" || return 1
  if [ -L "./$1" ] || [ "$(stat -L -c '%f %d:%i' /proc/self/fd/3 2>/dev/null)" != "$2" ]; then return 2; fi
}
# whynot NAME LOOK: why NAME, which a look found to be LOOK ("%f %d:%i"),
# could not be entered or opened: "missing" when it went, "swapped" when
# something else is there now, "unopened" when it is still what was looked
# at (the login may not).
whynot() {
  wn_look=$(stat -c '%f %d:%i' -- "./$1" 2>/dev/null) || { say missing; return; }
  if [ "$wn_look" = "$2" ]; then say unopened; else say swapped; fi
}
# setmode NAME MODE [open]: the mode of NAME itself (holder.sh's chmod).
setmode() {
  # The working folder and the item, in one look.
  sm_both=$(stat -c '%f %d:%i' -- . "./$1" 2>/dev/null) || { say missing; return; }
  sm_look=${sm_both#*
}
  sm_folder=${sm_both%%
*}
  sm_folder=${sm_folder#* }
  sm_kind=${sm_look%% *} sm_id=${sm_look#* }
  case $sm_kind in
    a???) say link ;;
    4???)
      cd -P "./$1" 2>/dev/null || { whynot "$1" "$sm_look"; return; }
      # Seen from inside: this folder is the one looked at, in the folder held.
      [ "$(stat -c %d:%i . .. 2>/dev/null)" = "$sm_id
$sm_folder" ] || { say swapped; return; }
      if sm_words=$(LC_ALL=C chmod "$2" . 2>&1); then say chmodded; else said "$sm_words"; say failed; fi
      ;;
    8???)
      # Where perl is, on the file itself, opened never through a link and
      # without waiting on a pipe: at once, and only while it is what the
      # look found.
      if [ -n "$perl" ]; then
        sm_said=$(LC_ALL=C perl -MFcntl -e '
          sysopen(my $f, $ARGV[0], O_RDONLY | O_NOFOLLOW | O_NONBLOCK) or do {
            print $!{ENOENT} ? "missing\n" : $!{ELOOP} ? "swapped\n" : "byname\n"; exit };
          my @s = stat($f);
          if (!-f _ || "$s[0]:$s[1]" ne $ARGV[2]) { print "swapped\n"; exit }
          if (chmod(oct($ARGV[1]), $f)) { print "chmodded\n" } else { print "failed $!\n" }
        ' -- "./$1" "$2" "$sm_id" 2>/dev/null)
        case $sm_said in
          chmodded | swapped | missing) say "$sm_said"; return ;;
          failed*) said "${sm_said#failed }"; say failed; return ;;
        esac
      fi
      # Otherwise (no perl, or a file its owner may not read) the job
      # stays in the folder, for the mode to be set by the name there,
      # unless the host's SFTP server cannot set the mode of a name without
      # following a link (open asked for it): then on what was opened.
      if [ "${3-}" != open ]; then
        say regular "$jp"
        stay
      fi
      openedas "$1" "$sm_look"
      case $? in
        1) whynot "$1" "$sm_look"; return ;;
        2) say swapped; return ;;
      esac
      if sm_words=$(LC_ALL=C chmod "$2" /proc/self/fd/3 2>&1); then say chmodded; else said "$sm_words"; say failed; fi
      ;;
    *) say other ;;
  esac
}
openfile() {
  of_look=$(stat -c '%f %d:%i' -- "./$1" 2>/dev/null) || { say missing; return; }
  case ${of_look%% *} in
    a???) say link; return ;;
    8???) ;;
    *) say other; return ;;
  esac
  if [ -n "$perl" ]; then
    exec perl -MFcntl -e "$opener" -- "./$1" "${of_look#* }" "$tag" "$sid" "$holder" "$holder_st"
  fi
  openedas "$1" "$of_look"
  case $? in
    1) say failed; return ;;
    2) say swapped; return ;;
  esac
  # For writing, the very file opened (a name would be looked up again).
  command exec 4<>/proc/self/fd/3 2>/dev/null || { say failed; return; }
  exec 3<&4 4<&-
  say opened "$jp" "${of_look#* }"
  stay
}
# ---- the work folders of saves and uploads ----
# A save's or an upload's temporary file is made inside a folder of the
# console's own in the target's folder, which only the login may write:
# nobody else can put anything at the file's name there, so the rename
# that puts it in place moves the very file written and nothing else,
# whatever the target folder's owner does with the names beside it.
#   ID work DIR NAME MARK  walks to DIR and makes the folder NAME there
#                         (mode 0700, on DIR's own file system, found from
#                         inside to be the one just made: made), writes
#                         MARK into its file "mark" (the folder's proof,
#                         ProofOfWork), and makes its file "data" new,
#                         open on the job's fd 3: "made PID DEV:INO
#                         FILEDEV:FILEINO" (DIR's, then data's); or
#                         "exists", or "failed WHY" (WHY: denied,
#                         swapped when something else came to the name
#                         before the step in, other after the tool's
#                         words). The job stays in the work folder, with
#                         DIR open on its fd 6: a place in it finds both
#                         again without a walk or a look at a name.
#   ID place JOB NAME MARK FILEID TARGET [SIZE]  in the work folder NAME
#                         that the work job of request JOB holds, while it
#                         still holds MARK, gives the file FILEID (of SIZE
#                         bytes, where given) the mode of what is at TARGET
#                         in DIR (a link's: of what it leads to; 0644 for
#                         nothing) and, from a regular file, its owner and
#                         group where the login may, renames it over
#                         TARGET and removes the emptied work folder:
#                         "placed WORK NOW", WORK "removed" or "left", NOW
#                         "landed" when TARGET shows the file, else what a
#                         look at TARGET says; or "gone" (the job holds
#                         nothing any more), "swapped", "size N", "failed
#                         mode" or "failed rename" after the tool's words.
#   ID at DIR place NAME MARK FILEID TARGET [SIZE]  the same after a walk
#                         to DIR, entering NAME only while it is that work
#                         folder (its "..", its owner and mode, its mark);
#                         "moved" when the work folder is not at NAME.
# makework NAME MARK
makework() {
  if [ -e "./$1" ] || [ -L "./$1" ]; then say exists; return; fi
  [ -w . ] || { say failed denied; return; }
  mw_at=$(ident .)
  exec 6<.
  # Everything the job makes is the login's alone.
  umask 077
  if ! mw_words=$(LC_ALL=C mkdir -- "./$1" 2>&1 5>&-); then
    exec 6<&-
    if [ -e "./$1" ] || [ -L "./$1" ]; then say exists; return; fi
    said "$mw_words"
    say failed other
    return
  fi
  # Another folder put at the name between the mkdir and the step in is
  # left as it is, nothing done in it (made also finds one on another
  # device).
  if ! cd -P -- "./$1" 2>/dev/null || ! made "$mw_at"; then
    cd -P /proc/self/fd/6 || :
    exec 6<&-
    say failed swapped
    return
  fi
  # The mark by the shell itself; where that fails, once more by a tool,
  # which says why (the shells' printf does not).
  mw_words=''
  if ! printf '%s' "$2" 2>/dev/null >./mark; then
    mw_words=$(printf '%s' "$2" | LC_ALL=C tee ./mark 2>&1 >/dev/null 5>&-) || mw_words=${mw_words:-failed}
  fi
  if [ -n "$mw_words" ] || ! mw_words=$( (set -C && : 3>./data) 2>&1 5>&-) ||
    ! command exec 3<>./data 2>/dev/null; then
    # What this step made goes again: the folder is the one it made.
    mw_id=$(ident .)
    rm -f ./mark ./data 2>/dev/null
    cd -P /proc/self/fd/6 || :
    exec 6<&-
    if [ "$(ident "./$1")" = "$mw_id" ]; then rmdir -- "./$1" 2>/dev/null; fi
    said "$mw_words"
    say failed other
    return
  fi
  mw_file=$(stat -L -c '%f %h %u %s %d:%i' /proc/self/fd/3 2>/dev/null)
  set -f
  # shellcheck disable=SC2086 # the fields of the look
  set -- $mw_file
  set +f
  case ${1-} in 8???) ;; *) say failed other; return ;; esac
  if [ "${2-}" != 1 ] || [ "${3-}" != "$me" ] || [ "${4-}" != 0 ] || [ -z "${5-}" ]; then say failed other; return; fi
  say made "$jp" "$mw_at" "$5"
  stay
}
# workin NAME MARK: the working folder becomes NAME in it while that is a
# work folder that makework made with MARK; the folder held stays open on
# fd 6.
workin() {
  wi_at=$(ident .)
  cd -P -- "./$1" 2>/dev/null || return 1
  [ "$(ident ..)" = "$wi_at" ] && unshared &&
    [ -f ./mark ] && [ ! -L ./mark ] && [ "$(cat ./mark 2>/dev/null)" = "$2" ]
}
# placefile NAME FILEID TARGET [SIZE]: place's second half. The working
# folder is the work folder NAME, found to be the one made and held on fd
# 7; fd 6 holds the folder it lies in.
placefile() {
  # The file and what is at TARGET, in one look: "MODE DEV:INO UID GID
  # SIZE" each, the file's first (a file that is not there, or not the
  # one made, shows another identity first).
  pl_look=$(stat -c '%f %d:%i %u %g %s' -- ./data "/proc/self/fd/6/$3" 2>/dev/null)
  set -f
  # shellcheck disable=SC2086 # the fields of the look
  set -- "$1" "$2" "$3" "${4-}" $pl_look
  set +f
  case ${5-} in 8???) ;; *) pl_fail swapped; return ;; esac
  [ "${6-}" = "$2" ] || { pl_fail swapped; return; }
  if [ -n "$4" ] && [ "$9" != "$4" ]; then pl_fail size "$9"; return; fi
  # The very file, for the look after the rename.
  command exec 8<./data 2>/dev/null || { pl_fail swapped; return; }
  pl_mode=644 pl_owner=''
  if [ $# -ge 14 ]; then
    case ${10} in
      8???)
        pl_mode=$(printf %o $((0x${10} & 511)))
        pl_owner=${12}:${13}
        ;;
      a???) if pl_to=$(stat -L -c %f -- "/proc/self/fd/6/$3" 2>/dev/null); then pl_mode=$(printf %o $((0x$pl_to & 511))); fi ;;
      *) pl_mode=$(printf %o $((0x${10} & 511))) ;;
    esac
  fi
  if [ -n "$pl_owner" ] && [ "$pl_owner" != "$7:$8" ]; then
    # Where the login may not give the file away, the group alone; where not
    # even that, it stays the login's, as the host's tools leave it.
    chown -- "$pl_owner" ./data 2>/dev/null || chgrp -- "${pl_owner#*:}" ./data 2>/dev/null || :
  fi
  # (A change of owner clears no bit that the file, made at 0600, has.)
  if [ $((0x$5 & 4095)) != $((0$pl_mode)) ] && ! pl_words=$(LC_ALL=C chmod -- "$pl_mode" ./data 2>&1 5>&-); then
    said "$pl_words"
    pl_fail failed mode
    return
  fi
  if ! pl_words=$(LC_ALL=C mv -f -T -- ./data "/proc/self/fd/6/$3" 2>&1 5>&-); then
    said "$pl_words"
    pl_fail failed rename
    return
  fi
  rm -f ./mark 2>/dev/null
  cd -P /proc/self/fd/6 || :
  # test's -ef (the same device and inode), which dash, bash and BusyBox's
  # sh all have: looks without a process.
  pl_now=landed
  # shellcheck disable=SC3013
  if [ ! -f "./$3" ] || [ -L "./$3" ] || ! [ "./$3" -ef /proc/self/fd/8 ]; then pl_now=$(looked "$3"); fi
  pl_left=left
  # shellcheck disable=SC3013
  if [ -d "./$1" ] && [ ! -L "./$1" ] && [ "./$1" -ef /proc/self/fd/7 ] && rmdir -- "./$1" 2>/dev/null; then
    pl_left=removed
  fi
  exec 6<&- 7<&- 8<&-
  # shellcheck disable=SC2086 # the look's words go as words
  say placed "$pl_left" $pl_now
}
# pl_fail WORD...: nothing placed: back in the folder held, which closes
# with the work folder's, and the answer.
pl_fail() {
  cd -P /proc/self/fd/6 || :
  exec 6<&- 7<&- 8<&-
  say "$@"
}
# place NAME MARK FILEID TARGET [SIZE]: the "at" request's place, in the
# folder walked to.
place() {
  exec 6<.
  if ! workin "$1" "$2"; then
    cd -P /proc/self/fd/6 || :
    exec 6<&-
    # Placed by an earlier try whose answer never came.
    if [ "$(ident "./$4")" = "$3" ]; then say placed removed landed; else say moved; fi
    return
  fi
  exec 7<.
  placefile "$1" "$3" "$4" "${5-}"
}
# placein JOB NAME MARK FILEID TARGET [SIZE]: place in the work folder
# that the work job of request JOB holds, and in the folder it holds on
# its fd 6, which are the very folders it made and walked to.
placein() {
  if ! jobof "$1" || ! cd -P "/proc/$lv_pid/cwd" 2>/dev/null || ! command exec 6<"/proc/$lv_pid/fd/6" 2>/dev/null; then
    say gone
    return
  fi
  exec 7<.
  pl_mark=''
  if [ -f ./mark ] && [ ! -L ./mark ]; then { IFS= read -r pl_mark || :; } <./mark; fi
  [ "$pl_mark" = "$3" ] || { pl_fail swapped; return; }
  placefile "$2" "$4" "$5" "${6-}"
}
# ---- end of the work folders ----
# renamed NAME TODIR TONAME HOW: holder.sh's rename of NAME in the working
# folder (the "at" request's folder, as sent: jd). TODIR, when another, is
# walked to from the folder held on fd 8, which the rename then names NAME
# through.
renamed() {
  [ -n "$rn_nr" ] || { say unsupported; return; }
  case $4 in keep) rn_flag=1 ;; replace) rn_flag=0 ;; *) return ;; esac
  rn_from=-100
  if [ "$2" != "$jd" ]; then
    exec 8<.
    rn_from=8
    unescape "$2"
    hold "$un" || return
  fi
  unescape "$3"
  # shellcheck disable=SC2016 # perl's own variables
  rn_said=$(LC_ALL=C perl -e '
    my ($nr, $fd, $from, $to, $flag) = (0 + $ARGV[0], 0 + $ARGV[1], "./$ARGV[2]", "./$ARGV[3]", 0 + $ARGV[4]);
    # What is at the old name as the rename is asked for, and after it at
    # the new one: the same item (by identity, or where a file system gives
    # a renamed item another number, by kind, owner, size and time).
    my $at = $fd == -100 ? $from : "/proc/self/fd/$fd/$ARGV[2]";
    my @was = lstat($at);
    sub same { my ($a, $b) = @_; return @$b && ($a->[0] == $b->[0] && $a->[1] == $b->[1] ||
      join(" ", @$a[2, 4, 5, 7, 9]) eq join(" ", @$b[2, 4, 5, 7, 9])) }
    # AT_FDCWD (-100) for the new name: the working folder.
    if (@was && syscall($nr, $fd, $from, -100, $to, $flag) == 0) {
      my @now = lstat($to);
      if (same(\@was, \@now)) { print "renamed\n"; exit }
      # Another item came to the old name between the look and the rename
      # (a folder another user may change): it goes back, never over anything.
      print syscall($nr, -100, $to, $fd, $from, 1) == 0 ? "swapped back\n" : "swapped kept\n";
      exit;
    }
    if (!@was) { print "failed\n"; exit }
    if ($!{ENOSYS} || ($flag && $!{EINVAL})) { print "unsupported\n"; exit }
    if ($flag && $!{EEXIST}) { print "exists\n"; exit }
    if (!$flag && ($!{EEXIST} || $!{ENOTEMPTY} || $!{EISDIR} || $!{ENOTDIR})) { print "inway\n"; exit }
    print "failed $!\n";
  ' -- "$rn_nr" "$rn_from" "$1" "$un" "$rn_flag" 2>/dev/null)
  case $rn_said in
    renamed | exists | inway | unsupported) say "$rn_said" ;;
    'swapped back' | 'swapped kept') say swapped "${rn_said#swapped }" ;;
    failed*)
      # Gone since it was asked for: said as such.
      if [ "$rn_from" = 8 ]; then rn_there=/proc/self/fd/8/$1; else rn_there=./$1; fi
      if [ ! -e "$rn_there" ] && [ ! -L "$rn_there" ]; then say missing; return; fi
      said "${rn_said#failed }"
      say failed
      ;;
    *) say unsupported ;;
  esac
}
# act VERB NAME ARG...: a request about NAME in the working folder.
act() {
  unescape "$2"
  case $1 in
    look) look "$un" ;;
    remove) removeours "$un" "$3" ;;
    chmod) setmode "$un" "$3" "${4-}" ;;
    open) openfile "$un" ;;
    mkdir) makedir "$un" ;;
    rmpath) removepath "$un" ;;
    rename) renamed "$un" "$3" "$4" "$5" ;;
    place)
      ac_name=$un
      unescape "$5"
      place "$ac_name" "$3" "$4" "$un" "${6-}"
      ;;
  esac
}
# job ID VERB ARG...: one request, in a child of the holder.
job() {
  sid=$1 jv=$2
  shift 2
  exec </dev/null
  read -r jp _ </proc/self/stat
  case $jv in
    hold)
      unescape "$1"
      hold "$un" || exit 0
      if [ $# -ge 2 ]; then
        unescape "$2"
        # The folder and the name, in one look (looked's words for the
        # name: "none" when nothing is there or it cannot be looked at).
        hd_look=$(stat -c '%f %d:%i %u %g' -- . "./$un" 2>/dev/null)
        hd_at=${hd_look%%
*}
        hd_at=${hd_at#* }
        hd_name=none
        case $hd_look in *"
"*) hd_name=${hd_look#*
} ;; esac
        # shellcheck disable=SC2086 # the look's words go as words
        say held "$jp" "${hd_at%% *}" $hd_name
      else
        say held "$jp" "$(ident .)"
      fi
      stay
      ;;
    work)
      unescape "$1"
      hold "$un" || exit 0
      unescape "$2"
      makework "$un" "$3"
      ;;
    place)
      unescape "$2"
      jn_work=$un
      unescape "$5"
      placein "$1" "$jn_work" "$3" "$4" "$un" "${6-}"
      ;;
    at)
      unescape "$1"
      hold "$un" || exit 0
      jd=$1
      shift
      # A verb this holder does not know is answered, never left waiting.
      case $1 in look | chmod | mkdir | rename | rmpath | place) act "$@" ;; *) say unknown ;; esac
      ;;
    look | remove | chmod | open | mkdir)
      within "$1" || exit 0
      shift
      act "$jv" "$@"
      ;;
  esac
  exit 0
}
# stop ENTRY: kills the job of a held entry "ID:PID:START" while it is that
# process.
stop() {
  alive "$1" || return 0
  kill -9 "$lv_pid" 2>/dev/null
  wait "$lv_pid" 2>/dev/null
}
# The jobs that ended leave the list.
prune() {
  pr_keep=''
  for pr_entry in $held; do
    if alive "$pr_entry"; then pr_keep="$pr_keep $pr_entry"; fi
  done
  held=$pr_keep
}
finish() { for ex_entry in $held; do stop "$ex_entry"; done; }
trap finish EXIT
trap '' HUP INT TERM PIPE
# Descriptors 3 and 4 are the jobs' own: none comes from whoever started the holder.
exec 3<&- 4<&-
cd / || exit 1
# Whether perl runs here, for the jobs that open a name (opener), and the
# number of the kernel's renameat2 for its kind of machine (renamed), where
# known for certain; without it a rename goes as the console does it
# otherwise.
perl='' rn_nr=''
if rn_arch=$(perl -MFcntl -MConfig -e 'print $Config{archname}' </dev/null 2>/dev/null); then
  perl=perl
  case $rn_arch in
    x86_64-*x32*) ;;
    x86_64-*) rn_nr=316 ;;
    aarch64-* | riscv64-* | loongarch64-*) rn_nr=276 ;;
    i?86-*) rn_nr=353 ;;
    arm*) rn_nr=382 ;;
  esac
fi
# dash and BusyBox's sh set PWD after a cd -P to what getcwd says (hold).
case $(readlink /proc/$$/exe 2>/dev/null) in */dash | */busybox*) pwd_told=1 ;; esac
IFS= read -r _ || exit 0
say ready "$holder"
while IFS= read -r line; do
  set -f
  # shellcheck disable=SC2086 # a request's words are split on blanks
  set -- $line
  set +f
  [ $# -ge 2 ] || continue
  case $1 in '' | *[!0-9]*) continue ;; esac
  case $2 in
    release)
      for rl_entry in $held; do
        case $rl_entry in "${3-}":*) stop "$rl_entry" ;; esac
      done
      prune
      sid=$1 say released
      sid=''
      ;;
    hold | work | place | at | look | remove | chmod | open | mkdir)
      job "$@" &
      jn=$!
      started "$jn"
      held="$held $1:$jn:$st"
      [ ${#held} -lt 4000 ] || prune
      ;;
    *) sid=$1 say unknown; sid='' ;;
  esac
done
