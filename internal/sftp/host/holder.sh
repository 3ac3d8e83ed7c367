# shellcheck shell=sh
# The holder (HolderCommand, held.h), after the functions: hold of each
# folder onto fds 3, 4, ...; then it answers requests, one line each, until
# its input ends.
shift
fd=3
for d; do
  hold "$d" || exit 1
  eval "exec $fd<."
  fd=$((fd + 1))
done
cd /
say held $$
while IFS= read -r line; do
  set -f
  # shellcheck disable=SC2086 # a request's words are split on blanks
  set -- $line
  set +f
  [ $# -ge 3 ] || continue
  cd -P "/proc/self/fd/$2" 2>/dev/null || { say failed; continue; }
  n=$(printf '%bx' "$3")
  n=${n%x}
  case $1 in
    look)
      if [ -e "./$n" ] || [ -L "./$n" ]; then say "look $(stat -c '%f %d:%i %u' -- "./$n")"; else say look none; fi ;;
    remove) removeours "$n" "$4" ;;
    chmod)
      ch=$(ident .)
      if ! cd -P "./$n" 2>/dev/null; then say failed
      elif [ "$(ident ..)" != "$ch" ]; then say swapped
      elif e=$(chmod "$4" . 2>&1); then say chmodded
      else printf '%.4000s\n' "$e"; say failed; fi ;;
    *) say failed ;;
  esac
  cd /
done
