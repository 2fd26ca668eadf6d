#!/usr/bin/env bash
# The main window's first place on a screen it does not fit, under a window manager:
#   dbus-run-session -- on_display.sh 1280x800x24 window_fit_test.sh <program> <xpoke> <artifacts folder>
#
# Under openbox on a 1280 × 800 display, with no panel and with a 16-px top panel (lower than
# the strip): once the notch strip shows, the main window's frame (its place and size with the
# frame the window manager drew, _NET_FRAME_EXTENTS) lies inside the work area
# (_NET_WORKAREA), and the work area starts below the strip, which reserves its own height
# where the panel's band is lower; and under a window manager that answers the window's frame
# late, the main window is still sized with that frame. Screenshots go to <artifacts>/window-fit.png and
# window-fit-panel.png.
set -u
program=$1
xpoke=$2
artifacts=$3
mkdir -p "$artifacts"
work=$(mktemp -d)
. "$(dirname "$0")/probe.sh"
need openbox xprop xwininfo import
pid=
wm=
panel=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  [ -n "$panel" ] && kill "$panel" 2>/dev/null
  [ -n "$wm" ] && kill "$wm" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export SHELL=/bin/sh
probe_files

openbox --sm-disable > "$work/wm" 2>&1 &
wm=$!
ready=
for _ in $(seq "$patience"); do
  kill -0 "$wm" 2>/dev/null || break
  xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window && { ready=1; break; }
  pause 0.1
done
if [ -z "$ready" ]; then
  kill -0 "$wm" 2>/dev/null && state="still running" || { wait "$wm"; state="ended with status $?"; }
  fail "openbox did not start ($state): $(cat "$work/wm")"
  exit 1
fi

# The first four numbers of a property, space-separated ("" when it is not set).
numbers() { xprop "$@" | sed -n 's/^[^=]*= //p' | tr -d ',' | cut -d' ' -f1-4; }
# A top-level window's x, y, width and height (the window itself, not its frame).
geometry() {
  xwininfo -id "$1" 2>/dev/null | awk '/Absolute upper-left X/ {x = $4} /Absolute upper-left Y/ {y = $4}
    /Width:/ {w = $2} /Height:/ {h = $2} END {print x, y, w, h}'
}
window_id() { xwininfo -root -tree | grep -F "\"$1\"" | awk '{print $1}' | head -1; }

# Starts the program on a data folder of its own and checks the main window once the strip shows.
check() {  # what name (of its data folder and screenshot) start (1, 2: the report holds earlier ones)
  local nid mid last now w=320
  # A program that an earlier check gave up on goes first: a second copy would only hand over to it.
  [ -n "$pid" ] && { kill -KILL "$pid"; wait "$pid"; }
  TOVO_CODE_DATA=$work/$2 TOVO_TEST_REPORT=$report TOVO_TEST_EVENTS=$events "$program" > "$work/out" 2>&1 &
  pid=$!
  wait_line "main: loaded state" "$3" || return 1
  # The strip shows once its page has fitted it: it leaves the 320 px it is built at.
  for _ in $(seq "$patience"); do
    nid=$(window_id "Расход моделей")
    [ -n "$nid" ] && read -r _ _ w _ <<<"$(geometry "$nid")" && [ "$w" != 320 ] && break
    pause 0.1
  done
  if [ "$w" = 320 ]; then
    fail "$1: the strip never showed; the windows: $(xwininfo -root -tree | grep '"'); the program wrote: $(cat "$work/out")"
    return 1
  fi
  read -r sx sy sw sh <<<"$(geometry "$nid")"
  mid=$(window_id "Tovo Code")
  # Where the window manager still moves or resizes the window after the strip showed, what it
  # settles at is checked: two readings a second apart that agree.
  last=
  for _ in $(seq $((patience / 10))); do
    now="$(geometry "$mid") / $(numbers -id "$mid" _NET_FRAME_EXTENTS) / $(numbers -root _NET_WORKAREA)"
    [ "$now" = "$last" ] && break
    last=$now
    pause 1
  done
  read -r x y width height <<<"$(geometry "$mid")"
  read -r left right top bottom <<<"$(numbers -id "$mid" _NET_FRAME_EXTENTS)"
  read -r ax ay aw ah <<<"$(numbers -root _NET_WORKAREA)"
  if [ -z "$left" ] || [ -z "$ax" ]; then
    fail "$1: no frame extents ($left) or work area ($ax)"
    return 1
  fi
  fx=$((x - left)) fy=$((y - top)) fw=$((width + left + right)) fh=$((height + top + bottom))
  echo "$1: strip $sw × $sh at $sx,$sy; work area $aw × $ah at $ax,$ay; main window frame $fw × $fh at $fx,$fy (window $width × $height, frame $left $right $top $bottom)"
  [ "$fx" -ge "$ax" ] && [ "$fy" -ge "$ay" ] && [ $((fx + fw)) -le $((ax + aw)) ] && [ $((fy + fh)) -le $((ay + ah)) ] ||
    fail "$1: the main window's frame $fw × $fh at $fx,$fy leaves the work area $aw × $ah at $ax,$ay"
  [ "$ay" -ge $((sy + sh)) ] || fail "$1: the work area starts at $ay, over the strip (down to $((sy + sh)))"
  import -window root "$artifacts/$2.png" || fail "$1: no screenshot"
  kill -TERM "$pid"
  wait "$pid"
  pid=
}

check "no panel" window-fit 1

"$xpoke" panel 16 600 > "$work/panel" 2>&1 &
panel=$!
for _ in $(seq "$patience"); do [ "$(numbers -root _NET_WORKAREA | cut -d' ' -f2)" = 16 ] && break; pause 0.1; done
[ "$(numbers -root _NET_WORKAREA | cut -d' ' -f2)" = 16 ] ||
  fail "the 16-px panel did not move the work area: $(numbers -root _NET_WORKAREA); it said: $(cat "$work/panel")"
check "a 16-px panel" window-fit-panel 2

kill -0 "$wm" 2>/dev/null || fail "openbox ended during the checks: $(cat "$work/wm")"

# A window manager that answers the frame late: 200 ms after the strip's band is held, just
# before the main window is sized. Its frame (6 6 44 6) then still counts: the window is
# mapped at the work area below the strip's 30-px band less that frame, 1268 × 720, not at
# 1280 × 770 as with no frame.
kill "$panel" "$wm" 2>/dev/null
wait "$panel" "$wm" 2>/dev/null
panel= wm=
"$xpoke" late-frame 200 600 > "$work/late" 2>&1 &
wm=$!
for _ in $(seq "$patience"); do grep -qx wm "$work/late" && break; pause 0.1; done
TOVO_CODE_DATA=$work/late-frame TOVO_TEST_REPORT=$report TOVO_TEST_EVENTS=$events "$program" > "$work/out" 2>&1 &
pid=$!
mapped=
for _ in $(seq "$patience"); do
  mapped=$(grep -m1 '^mapped Tovo Code ' "$work/late") && break
  kill -0 "$pid" 2>/dev/null || break
  pause 0.1
done
echo "late frame: $mapped"
[ "$mapped" = "mapped Tovo Code 1268 720 answered" ] ||
  fail "with a late frame the main window was mapped as «$mapped», not at 1268 × 720 after the answer; the manager said: $(cat "$work/late"); the program wrote: $(cat "$work/out")"

[ "$failures" -eq 0 ] && echo "window fit: all checks passed"
exit $((failures > 0))
