#!/usr/bin/env bash
# Runs a command on a virtual X display of its own:
#   on_display.sh <width>x<height>x<depth> <command> [argument…]
# Xvfb takes a free display number itself (-displayfd), so tests that start at the same
# moment never meet on one display, as `xvfb-run -a` lets them when both pick the same
# number before either server holds it.
set -u
. "$(dirname "$0")/../../tests/need.sh"
need Xvfb mkfifo
screen=$1
shift
dir=$(mktemp -d)
mkfifo "$dir/number"
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$dir/number" 2>"$dir/log" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$dir"' EXIT
number=
read -r -t 60 number <"$dir/number"
if [ -z "$number" ]; then
  echo "on_display: Xvfb did not start:" >&2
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
