# shellcheck shell=sh
# RemoveOursCommand (held.h), after tag=$1 and the functions: removes the
# name $3 in the folder $2 when the proof $4 shows it is what the console
# made. "start" comes first, so that an output without any mark tells
# that no shell ran the command.
say start
hold "$2" && removeours "$3" "$4"
