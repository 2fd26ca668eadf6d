#!/usr/bin/env bash
# Runs a command on a virtual X display of its own:
#   on_display.sh <width>x<height>x<depth> <command> [argument…]
# The display number is chosen here, not by Xvfb (-displayfd, `xvfb-run -a`): tests run in
# process namespaces of their own (tests/contain), where a lock file of a server in another
# namespace names a process this one cannot see and is taken for stale, and a server that made
# its socket file but not its abstract socket still starts. Two tests, or two test runs, then
# share a number, and their clients reach whichever server the abstract socket leads to. A
# number is taken here only where no lock, socket file or abstract socket names it, and kept
# only once the server's lock names it and the abstract socket is its own; otherwise another
# number is tried.
set -u
. "$(dirname "$0")/../../tests/need.sh"
need Xvfb awk
screen=$1
shift
dir=$(mktemp -d)
server=
trap 'if [ -n "$server" ]; then kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; fi; rm -rf "$dir"' EXIT

# Whether anything on this machine holds display number $1.
taken() {
  [ -e "/tmp/.X$1-lock" ] || [ -e "/tmp/.X11-unix/X$1" ] || grep -q "@/tmp/.X11-unix/X$1\$" /proc/net/unix
}

# Whether the server started here holds display number $1 alone: its lock file names it, and
# the abstract socket of that number is one of its own descriptors.
owns() {
  [ "$(tr -d ' \n' 2>/dev/null <"/tmp/.X$1-lock")" = "$server" ] && [ -S "/tmp/.X11-unix/X$1" ] || return 1
  local inode
  inode=$(awk -v name="@/tmp/.X11-unix/X$1" '$8 == name { print $7; exit }' /proc/net/unix)
  [ -n "$inode" ] && ls -l "/proc/$server/fd" 2>/dev/null | grep -q "socket:\[$inode\]"
}

number=
for attempt in $(seq 20); do
  candidate=$((100 + (RANDOM * 32768 + RANDOM) % 30000))
  taken "$candidate" && continue
  Xvfb ":$candidate" -screen 0 "$screen" -nolisten tcp 2>"$dir/log" &
  server=$!
  # Its listeners are made as it starts; a client that connects then waits until it serves.
  for look in $(seq 1200); do
    if owns "$candidate"; then
      number=$candidate
      break 2
    fi
    kill -0 "$server" 2>/dev/null && ! grep -q "already running\|CreateListener() failed" "$dir/log" || break
    sleep 0.05
  done
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  server=
done
if [ -z "$number" ]; then
  echo "on_display: Xvfb did not start on a display of its own:" >&2
  cat "$dir/log" >&2
  exit 1
fi
DISPLAY=":$number" "$@"
status=$?
# What the display server said, for a test that failed: a client it refused or a listener it
# could not open shows there.
if [ "$status" != 0 ] && [ -s "$dir/log" ]; then
  echo "on_display: Xvfb on :$number said:" >&2
  cat "$dir/log" >&2
fi
exit "$status"
