#!/usr/bin/env bash
# The notch window of the whole program under a virtual display of 1600 × 900:
#   dbus-run-session -- xvfb-run -a -s "-screen 0 1600x900x24" notch_test.sh <program> <xpoke>
#
# It checks: the window "Расход моделей" sits centred at the top edge, above the others, on every
# workspace and kept out of the task bar and the pager, without a frame; with the setting
# `notch` "0" it stays unmapped; a Super+Alt+U grab already held by another client gives
# the one line on standard error.
set -u
program=$1
xpoke=$2
work=$(mktemp -d)
pid=
holder=
trap '[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; [ -n "$holder" ] && kill "$holder" 2>/dev/null; rm -rf "$work"' EXIT
export SHELL=/bin/sh
data=$work/data
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

title="Расход моделей"
window_id() { xwininfo -root -tree | grep -F "\"$title\"" | awk '{print $1}' | head -1; }
# Waits up to 60 s for the window to be viewable.
wait_shown() {
  local id
  for _ in $(seq 600); do
    id=$(window_id)
    [ -n "$id" ] && xwininfo -id "$id" 2>/dev/null | grep -q IsViewable && return 0
    sleep 0.1
  done
  return 1
}

start() {
  TOVO_CODE_DATA=$data "$program" > "$work/out" 2>&1 &
  pid=$!
}
stop() {
  kill -TERM "$pid"
  wait "$pid"
  pid=
}

# 1. Placed and marked as the window of a status strip.
start
wait_shown || fail "the notch window was never shown"
sleep 1
id=$(window_id)
info=$(xwininfo -id "$id")
x=$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")
y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")
w=$(awk '/Width:/ {print $2}' <<<"$info")
h=$(awk '/Height:/ {print $2}' <<<"$info")
# Built 320 × 30; the page then fits it to the strip, and it stays centred at the top.
[ "$x,$y" = "$(((1600 - w) / 2)),0" ] || fail "the notch window ($w × $h) is at $x,$y, not centred at the top"
[ "$w" -ge 60 ] && [ "$w" -le 900 ] && [ "$h" -ge 20 ] && [ "$h" -le 700 ] || fail "the notch window is $w × $h"
state=$(xprop -id "$id" _NET_WM_STATE)
for s in ABOVE STICKY SKIP_TASKBAR SKIP_PAGER; do
  case "$state" in *"_NET_WM_STATE_$s"*) ;; *) fail "no $s in $state" ;; esac
done
case "$(xprop -id "$id" _MOTIF_WM_HINTS)" in *"0x2, 0x0"*) ;; *) fail "the notch window has a frame" ;; esac
stop

# 2. The setting "0": built but never mapped.
sqlite3 "$data/tovo-code.db" "INSERT OR REPLACE INTO settings (key, value) VALUES ('notch', '0')"
start
sleep 8
id=$(window_id)
if [ -n "$id" ]; then
  case "$(xwininfo -id "$id")" in *IsViewable*) fail "the notch window is shown with the setting \"0\"" ;; esac
fi
stop

# 3. Another client holds Super+Alt+U: the program says so and goes on.
sqlite3 "$data/tovo-code.db" "DELETE FROM settings WHERE key = 'notch'"
"$xpoke" grab-notch-key "" 60 &
holder=$!
sleep 1
start
wait_shown || fail "the notch window was never shown beside a held shortcut"
grep -q "^Сочетание для чёлки занято другой программой: " "$work/out" ||
  fail "no line about the held shortcut: $(cat "$work/out")"
stop

[ "$failures" -eq 0 ] && echo "notch: all checks passed"
exit $((failures > 0))
