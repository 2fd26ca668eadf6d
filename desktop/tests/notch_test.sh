#!/usr/bin/env bash
# The notch window of the whole program under a virtual display of 1600 × 900:
#   dbus-run-session -- on_display.sh 1600x900x24 notch_test.sh <program> <xpoke>
#
# It checks: the window "Расход моделей" sits centred at the top edge, above the others, on every
# workspace and kept out of the task bar and the pager, without a frame; with the setting
# `notch` "0" it stays unmapped; a Super+Alt+U grab already held by another client gives
# the one line on standard error. In a running copy: `notch_fit` sizes the window and keeps
# it centred; the setting switches the window off and on; an unknown monitor name leaves it
# on the primary monitor; the pointer at the window's edges gives the hover events, none
# while it is hidden; Super+Alt+U opens the panel and gives it the focus. With no panel at the
# monitor's top the strip reserves the band it rests in (_NET_WM_STRUT_PARTIAL), as high and
# wide as it rests, never the open panel's; under a window manager (openbox, when installed)
# a maximised main window keeps below it.
set -u
program=$1
xpoke=$2
work=$(mktemp -d)
. "$(dirname "$0")/probe.sh"
need sqlite3 xwininfo xprop
pid=
holder=
wm=
trap '[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; [ -n "$wm" ] && kill "$wm" 2>/dev/null; [ -n "$holder" ] && kill "$holder" 2>/dev/null; rm -rf "$work"' EXIT
export SHELL=/bin/sh
data=$work/data

title="Расход моделей"
window_id() { xwininfo -root -tree | grep -F "\"$title\"" | awk '{print $1}' | head -1; }
# Waits up to 60 s for the window to be viewable; gives up at once when the program has ended.
wait_shown() {
  local id
  for _ in $(seq "$patience"); do
    [ -z "$pid" ] || kill -0 "$pid" 2>/dev/null || return 1
    id=$(window_id)
    [ -n "$id" ] && xwininfo -id "$id" 2>/dev/null | grep -q IsViewable && return 0
    pause 0.1
  done
  return 1
}
# Waits (up to $patience) for the window to be unmapped.
wait_hidden() {
  for _ in $(seq "$patience"); do
    xwininfo -id "${nid:-$(window_id)}" 2>/dev/null | grep -q IsUnMapped && return 0
    pause 0.1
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
if ! wait_shown; then
  # Nothing further can be checked without the window.
  fail "the notch window was never shown; the program wrote:"
  cat "$work/out" >&2
  # Tells a program that could not reach the display from a display that had gone.
  xwininfo -root >/dev/null && echo "the display $DISPLAY still answers" >&2
  exit 1
fi
id=$(window_id)
# The page fits the window to the strip after it shows: read its place once it has settled.
for _ in $(seq "$patience"); do
  pause 0.1
  info=$(xwininfo -id "$id")
  x=$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")
  y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")
  w=$(awk '/Width:/ {print $2}' <<<"$info")
  h=$(awk '/Height:/ {print $2}' <<<"$info")
  [ "$x,$y" = "$(((1600 - w) / 2)),0" ] && [ "$w" != 320 ] && break
done
# Built 320 × 30; the page then fits it to the strip, and it stays centred at the top.
[ "$x,$y" = "$(((1600 - w) / 2)),0" ] || fail "the notch window ($w × $h) is at $x,$y, not centred at the top"
[ "$w" -ge 60 ] && [ "$w" -le 900 ] && [ "$h" -ge 20 ] && [ "$h" -le 700 ] || fail "the notch window is $w × $h"
# With no panel at the monitor's top, the strip reserves its own band there, as high and
# as wide as it rests, so maximised windows keep below it.
strut() { xprop -id "$1" _NET_WM_STRUT_PARTIAL; }
rests() {  # x width height
  printf '_NET_WM_STRUT_PARTIAL(CARDINAL) = 0, 0, %s, 0, 0, 0, 0, 0, %s, %s, 0, 0' "$3" "$1" $(($1 + $2 - 1))
}
[ "$(strut "$id")" = "$(rests "$x" "$w" "$h")" ] || fail "the strip at rest ($x, $w × $h) reserves: $(strut "$id")"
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
# Held long enough for a slow start; killed once the check is done. Without the grab the
# check below cannot hold, so a holder that never takes it, or lets it go, ends the test at
# once with what became of it.
"$xpoke" grab-notch-key "" 600 > "$work/holder" 2>&1 &
holder=$!
holder_gone() {  # what
  kill -0 "$holder" 2>/dev/null && return 1
  wait "$holder"
  fail "the holder of the shortcut ended (status $?) $1; it wrote: $(cat "$work/holder")"
}
for _ in $(seq "$patience"); do grep -q held "$work/holder" && break; holder_gone "before it held it" && exit 1; pause 0.1; done
grep -q held "$work/holder" || { fail "the holder of the shortcut did not hold it in time"; exit 1; }
start
wait_shown || fail "the notch window was never shown beside a held shortcut"
holder_gone "while the program started" && exit 1
grep -q "^Сочетание для чёлки занято другой программой: " "$work/out" ||
  fail "no line about the held shortcut: $(cat "$work/out")"
stop
kill "$holder"
wait "$holder" 2>/dev/null
holder=
wm=

# 4. A running copy driven through its pages.
probe_files
n=0
# Has a page ("main" or "notch") invoke a command and waits for its answer.
invoke() {
  n=$((n + 1))
  send "$(jq -cn --arg w "$1" --arg tag "t$n" --arg c "$2" --argjson a "$3" '{type: "invoke", window: $w, tag: $tag, command: $c, args: $a}')"
  wait_line "$1: t$n ok null"
}
setting() { invoke main call "$(jq -cn --arg k "$1" --arg v "$2" '{method: "setting", args: {key: $k, value: $v}}')"; }
# The window's x, y, width and height once they equal the wanted ones (up to 10 s).
geometry() {
  local info
  info=$(xwininfo -id "$nid" 2>/dev/null)
  printf '%s %s %s %s' "$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")" \
    "$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")" "$(awk '/Width:/ {print $2}' <<<"$info")" \
    "$(awk '/Height:/ {print $2}' <<<"$info")"
}
expect_geometry() {  # what wanted
  for _ in $(seq $((patience * 2))); do [ "$(geometry)" = "$2" ] && return 0; pause 0.05; done
  fail "$1: the window is at $(geometry) (x y width height), wanted $2"
}
hovers() { grep -c '^notch: hover ' "$report"; }

"$xpoke" pointer 5 890
TOVO_CODE_DATA=$data TOVO_TEST_REPORT=$report TOVO_TEST_EVENTS=$events "$program" > "$work/out" 2>&1 &
pid=$!
wait_line "main: loaded state"
wait_shown || fail "the notch window was never shown in the running copy"
nid=$(window_id)
# The page fits the window to its strip once it has loaded; the checks start after that.
for _ in $(seq "$patience"); do [ "$(geometry | awk '{print $3}')" != 320 ] && break; pause 0.1; done
sleep 1

# A size within 60…900 × 20…700 is taken as asked, and the window stays centred at the top.
# Taller than the strip, it is the open panel: the reserved band stays the strip's.
read -r rx _ rw rh <<<"$(geometry)"
invoke notch notch_fit '{"width":400,"height":40}'
expect_geometry "fit 400 × 40" "600 0 400 40"
[ "$(strut "$nid")" = "$(rests "$rx" "$rw" "$rh")" ] || fail "the open panel reserves: $(strut "$nid")"

# Waits until the window is centred on the monitor (x, width) at the height y.
expect_centred() {  # what monitor-x monitor-width y
  local g
  for _ in $(seq "$patience"); do
    read -r gx gy gw _ <<<"$(geometry)"
    [ "$gx" = $(($2 + ($3 - gw) / 2)) ] && [ "$gy" = "$4" ] && return 0
    pause 0.1
  done
  fail "$1: the window is at $(geometry) (x y width height)"
}

# The setting turns the window off and on while the program runs; hidden, it reserves nothing.
setting notch 0
wait_hidden || fail "the setting \"0\" left the window shown"
case "$(strut "$nid")" in *"not found"*) ;; *) fail "the hidden window reserves: $(strut "$nid")" ;; esac
setting notch 1
wait_shown || fail "the setting \"1\" did not show the window"
# A monitor name nobody has: the primary monitor.
setting notch_monitor "нет такого"
expect_centred "an unknown monitor" 0 1600 0

# Hover, at the window's edges as they are at each step (the panel opens with the hover and
# the window follows it): the top-left pixel is inside, x + width outside; nothing while
# the window is hidden, and one "true" when it is shown again under the pointer.
expect_hovers() {  # what count
  for _ in $(seq "$patience"); do [ "$(hovers)" = "$2" ] && break; pause 0.1; done
  pause 0.5
  [ "$(hovers)" = "$2" ] || fail "$1: $(hovers) hover events, wanted $2"
}
read -r gx gy gw gh <<<"$(geometry)"
"$xpoke" pointer "$gx" "$gy"
expect_hovers "the top-left pixel" 1
"$xpoke" pointer 5 890
expect_hovers "the pointer gone" 2
sleep 1  # the panel closes
read -r gx gy gw gh <<<"$(geometry)"
"$xpoke" pointer $((gx + gw)) "$gy"
expect_hovers "x + width" 2
"$xpoke" pointer 5 890
setting notch 0
wait_hidden
"$xpoke" pointer "$gx" "$gy"
expect_hovers "over the hidden window" 2
setting notch 1
wait_shown
expect_hovers "shown under the pointer" 3
[ "$(grep '^notch: hover ' "$report" | tr '\n' ' ')" = "notch: hover true notch: hover false notch: hover true " ] ||
  fail "hover events: $(grep '^notch: hover ' "$report" | tr '\n' ' ')"
"$xpoke" pointer 5 890

# The shortcut opens the panel and gives the notch page the focus.
# On a loaded machine a synthetic press can go missing before it reaches the page: it is
# pressed again (at most three times) when the page saw no shortcut at all. A press the page
# saw is never repeated, since a second one would close the panel the first is opening.
for _ in 1 2 3; do
  "$xpoke" notch-key ""
  for _ in $(seq "$patience"); do grep -q '^notch: key seen' "$report" && break; pause 0.1; done
  grep -q '^notch: key seen' "$report" && break
done
wait_line "notch: key focus true notch-strip open"

stop

# 5. Under a window manager (openbox, when installed): the main window maximised keeps below
# the strip, which stays at the monitor's top.
if command -v openbox >/dev/null; then
  openbox --sm-disable > "$work/wm" 2>&1 &
  wm=$!
  for _ in $(seq "$patience"); do xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window && break; pause 0.1; done
  kill -0 "$wm" 2>/dev/null || fail "openbox did not start: $(cat "$work/wm")"
  TOVO_CODE_DATA=$data TOVO_TEST_REPORT=$report TOVO_TEST_EVENTS=$events "$program" > "$work/out" 2>&1 &
  pid=$!
  wait_line "main: loaded state" 2
  wait_shown || fail "the notch window was never shown under the window manager"
  nid=$(window_id)
  for _ in $(seq "$patience"); do [ "$(geometry | awk '{print $3}')" != 320 ] && break; pause 0.1; done
  read -r gx gy gw gh <<<"$(geometry)"
  invoke main window:toggle_maximize '{}'
  main_top() {
    xwininfo -id "$(xwininfo -root -tree | grep -F '"Tovo Code"' | awk '{print $1}' | head -1)" |
      awk '/Absolute upper-left Y/ {print $4}'
  }
  main_height() {
    xwininfo -id "$(xwininfo -root -tree | grep -F '"Tovo Code"' | awk '{print $1}' | head -1)" |
      awk '/Height:/ {print $2}'
  }
  # Maximised: taller than the 800 it opens at, its top below the strip.
  for _ in $(seq "$patience"); do [ "$(main_height)" -gt 800 ] 2>/dev/null && break; pause 0.1; done
  [ "$(main_height)" -gt 800 ] 2>/dev/null || fail "the main window was not maximised: $(main_height) high"
  [ "$gy" = 0 ] && [ "$gx" = $(((1600 - gw) / 2)) ] || fail "under the window manager the strip is at $gx,$gy ($gw × $gh)"
  [ "$(main_top)" -ge $((gy + gh)) ] || fail "the maximised main window starts at $(main_top), over the strip ($gy + $gh)"
  kill -0 "$wm" 2>/dev/null || fail "openbox ended during the checks: $(cat "$work/wm")"
  stop
  kill "$wm"
  wait "$wm" 2>/dev/null
  wm=
fi

[ "$failures" -eq 0 ] && echo "notch: all checks passed"
exit $((failures > 0))
