#!/usr/bin/env bash
# Plays an agent program from a script file, one step a line:
#   <read>        waits for one line on standard input and appends it to the log
#   <err>TEXT     writes TEXT and a line feed to standard error
#   <sleep>SECS   pauses
#   <flood>MIB    writes MIB mebibytes of one line without a line feed
#   <errflood>MIB the same of "я" (two bytes each) to standard error
#   <exit>CODE    ends at once with the code (0 when none is given)
#   <hang>        waits for ever
#   anything else is written to standard output as it is
# After the last step every further input line is logged until the input ends.
# Usage: agent.sh SCRIPT LOG [program arguments...]; the arguments go to LOG.args.
script=$1 log=$2
shift 2
printf '%s\n' "$@" >"$log.args"
printf '%s\n' "$PWD" >"$log.cwd"
env >"$log.env"
# Keeps the system prompt Claude Code is given, which its driver deletes afterwards.
prev=
for a in "$@"; do
  [ "$prev" = --system-prompt-file ] && cp "$a" "$log.prompt"
  prev=$a
done
: >"$log"
exec 3<"$script"
while IFS= read -r -u 3 step || [ -n "$step" ]; do
  case "$step" in
    "<read>") IFS= read -r line && printf '%s\n' "$line" >>"$log" ;;
    "<err>"*) printf '%s\n' "${step#<err>}" >&2 ;;
    "<sleep>"*) sleep "${step#<sleep>}" ;;
    "<flood>"*) head -c "$((${step#<flood>} * 1048576))" /dev/zero | tr '\0' 'a' ;;
    "<errflood>"*) head -c "$((${step#<errflood>} * 524288))" /dev/zero | LC_ALL=C sed 's/\x00/\xd1\x8f/g' >&2 ;;
    "<exit>"*) code=${step#<exit>} && exit "${code:-0}" ;;
    "<hang>") exec sleep 100000 ;;
    *) printf '%s\n' "$step" ;;
  esac
done
while IFS= read -r line; do printf '%s\n' "$line" >>"$log"; done
