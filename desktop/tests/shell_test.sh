#!/usr/bin/env bash
# The whole program, started as a user starts it, under a virtual display and a session bus
# of its own:
#   dbus-run-session -- on_display.sh 1600x1000x24 shell_test.sh <program> <artifacts folder> <xpoke>
#
# It checks: no display -> the fatal text and status 101; the page loads its first snapshot
# from the core; core events reach the page (quotes and markup in the text intact); the
# security policy blocks an inline script; the bridge's refusals reach both pages as their
# texts (the notch page may not call "state"); both pages share one web process, with the
# notch on and off, and the probe stores no setting; attention raises no notification while the
# main window has the focus and an escaped one when it has not; closing the window hides
# it and a second launch shows it again and ends; SIGTERM, Ctrl+Q and SIGINT end the program
# with status 0 and the instance lock free; the data folder and its database exist; the page's local storage
# outlives a restart. A screenshot goes to <artifacts folder>/shell.png.
set -u
program=$1
artifacts=$2
xpoke=$3
mkdir -p "$artifacts"
work=$(mktemp -d)
. "$(dirname "$0")/probe.sh"
need sqlite3 dbus-monitor flock import
pid=
monitor=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  [ -n "$monitor" ] && kill "$monitor" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

data=$work/data/ru.kestrom.tovo-code
probe_files
export SHELL=/bin/sh

# 1. Without a display the program says why and ends with 101.
out=$(env -u DISPLAY -u WAYLAND_DISPLAY TOVO_CODE_DATA="$work/nodisplay" "$program" 2>&1)
status=$?
[ "$status" -eq 101 ] || fail "without a display: status $status, wanted 101"
case "$out" in
  "Tovo Code не запустилась: "*) ;;
  *) fail "without a display: output '$out'" ;;
esac

# 2. A normal start on a fresh data folder.
dbus-monitor --session "interface='org.freedesktop.Notifications'" > "$work/bus" 2>&1 &
monitor=$!
TOVO_CODE_DATA=$data TOVO_TEST_REPORT=$report TOVO_TEST_EVENTS=$events "$program" > "$work/out" 2>&1 &
pid=$!

wait_line "main: loaded state"
wait_line "main: storage none"
wait_line "main: inline script blocked"
grep -qF "inline script ran" "$report" && fail "an inline script ran in a page"
# The bridge's refusals and errors, as the pages receive them.
wait_line 'notch: call {"method":"state","args":{}}: Отсюда это действие недоступно'
wait_line 'notch: browser {"action":"state","args":{}}: Отсюда это действие недоступно'
wait_line 'main: call {"method":"no_such","args":{}}: Неизвестный метод no_such'
wait_line 'main: call {"args":{}}: Команде call не передан аргумент method'
wait_line 'main: nonsense {}: Неизвестная команда nonsense'
wait_line 'main: opener:open_url {"url":"file:///etc/hostname"}: Открываются только адреса http и https'
# A change the core announces reaches both pages: each probe listens before it asks, so
# both listen once their answers are in.
send '{"type":"changed","what":"settings"}'
wait_line 'main: core {"type":"changed","what":"settings"}'
wait_line 'notch: core {"type":"changed","what":"settings"}'
# Both pages run in one web process: the notch window starts none of its own.
[ "$(web_processes "$pid" | wc -l)" = 1 ] || fail "web processes with the notch on: $(web_processes "$pid" | wc -l), wanted 1"

[ -d "$data" ] || fail "no data folder"
[ "$(stat -c %a "$data")" = 700 ] || fail "data folder mode $(stat -c %a "$data"), wanted 700"
flock -n "$data/updates/lock" true && fail "the instance lock is free while the program runs"

# 3. Core events reach the page whole: a streamed reply starts and grows.
text='«привет» "quotes" \ </script> <b>'
send '{"type":"start","chat":"c1","model":"m","harness":"h","at":1}'
send '{"type":"text","chat":"c1","text":"«привет» \"quotes\" \\ </script> <b>"}'
wait_line "main: text $text"

# 4. Attention: no notification while the main window has the focus (here the pointer is
# over it); one, with its body escaped, once another window has taken the focus.
bus_has() { grep -qF -- "$1" "$work/bus"; }
send '{"type":"attention","chat":"c1","title":"Нужно согласие","text":"focused <i>"}'
display -geometry 400x300+600+350 -size 400x300 xc:gray &
viewer=$!
sleep 1
send '{"type":"attention","chat":"c1","title":"Нужно согласие","text":"<b>rm</b> & co"}'
for _ in $(seq "$patience"); do bus_has '&lt;b&gt;rm&lt;/b&gt; &amp; co' && break; pause 0.1; done
bus_has '&lt;b&gt;rm&lt;/b&gt; &amp; co' || { fail "no escaped notification on the bus"; sed 's/^/  /' "$work/bus" >&2; }
bus_has 'focused' && fail "a notification while the main window had the focus"
kill "$viewer" 2>/dev/null

import -window root "$artifacts/shell.png" || fail "no screenshot"

# 5. Closing the window hides it; a second launch hands over to the running copy, which
# shows its window again, and ends.
"$xpoke" shown "Tovo Code" || fail "the main window is not shown"
"$xpoke" close "Tovo Code" || fail "no window to close"
"$xpoke" hidden "Tovo Code" || fail "closing did not hide the main window"
kill -0 "$pid" 2>/dev/null || fail "closing the window ended the program"
TOVO_CODE_DATA=$data timeout 30 "$program" > "$work/second" 2>&1
status=$?
[ "$status" -eq 0 ] || { fail "second launch: status $status"; cat "$work/second" >&2; }
kill -0 "$pid" 2>/dev/null || fail "the first copy ended when the second started"
"$xpoke" shown "Tovo Code" || fail "a second launch did not show the main window again"

# 6. SIGTERM takes the exit path: status 0, lock released.
kill -TERM "$pid"
for _ in $(seq "$patience"); do kill -0 "$pid" 2>/dev/null || break; pause 0.1; done
if kill -0 "$pid" 2>/dev/null; then
  fail "still running 30 s after SIGTERM"
else
  wait "$pid"
  status=$?
  [ "$status" -eq 0 ] || fail "after SIGTERM: status $status"
fi
pid=
[ -d "$data" ] || fail "no data folder after the end"
[ -s "$data/tovo-code.db" ] || fail "no database in the data folder"
flock -n "$data/updates/lock" true || fail "the instance lock is still held"
# The test probe changed no stored setting.
settings=$(sqlite3 "$data/tovo-code.db" "SELECT key FROM settings ORDER BY key" | tr '\n' ' ')
case " $settings " in *" theme "*) fail "the test probe stored the theme (settings: $settings)" ;; esac

# Ends the running copy with a signal or a key and checks the exit path.
ends_cleanly() {
  local how=$1
  for _ in $(seq "$patience"); do kill -0 "$pid" 2>/dev/null || break; pause 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    fail "still running 30 s after $how"
  else
    wait "$pid"
    status=$?
    [ "$status" -eq 0 ] || fail "after $how: status $status"
  fi
  pid=
  flock -n "$data/updates/lock" true || fail "the instance lock is still held after $how"
}

# 7. The page's local storage outlives the process; Ctrl+Q in the window quits. The notch is
# switched off here: its hidden window holds no web process either.
sqlite3 "$data/tovo-code.db" "INSERT OR REPLACE INTO settings (key, value) VALUES ('notch', '0')"
clear_report
TOVO_CODE_DATA=$data TOVO_TEST_REPORT=$report "$program" > "$work/out2" 2>&1 &
pid=$!
wait_line "main: storage kept"
wait_line 'notch: browser {"action":"state","args":{}}: Отсюда это действие недоступно'
[ "$(web_processes "$pid" | wc -l)" = 1 ] || fail "web processes with the notch off: $(web_processes "$pid" | wc -l), wanted 1"
"$xpoke" quit-key "Tovo Code" || fail "no window for Ctrl+Q"
ends_cleanly "Ctrl+Q"

# 8. SIGINT takes the same exit path.
clear_report
TOVO_CODE_DATA=$data TOVO_TEST_REPORT=$report "$program" > "$work/out3" 2>&1 &
pid=$!
wait_line "main: loaded state"
kill -INT "$pid"
ends_cleanly "SIGINT"

if [ "$failures" -ne 0 ]; then
  echo "program output:" >&2
  sed 's/^/  /' "$work/out" >&2
  exit 1
fi
echo "shell test passed"
