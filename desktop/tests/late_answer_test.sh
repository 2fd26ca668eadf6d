#!/usr/bin/env bash
# Answers that reach the page long after it asked, and a page whose web process dies:
#   dbus-run-session -- on_display.sh 1600x1000x24 late_answer_test.sh <program> <xpoke> [valgrind]
#
# It checks: the page holds one answer (a file chooser left open) for over 12 s with no other
# bridge traffic, WebKit meanwhile drops the script context the question came in, and the
# answer still arrives, as do the calls after it; when the page's web process is killed, the
# main page and the notch page load again, show the core's state and hear its events again.
# With "valgrind" the program runs under valgrind (on a build without a sanitizer), and the
# test fails on any invalid read, write or free in WebKit's script engine.
set -u
program=$1
xpoke=$2
mode=${3:-}
work=$(mktemp -d)
. "$(dirname "$0")/probe.sh"
if [ "$mode" = valgrind ]; then need valgrind; fi
pid=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

probe_files
export SHELL=/bin/sh
# Under valgrind everything is many times slower.
[ "$mode" = valgrind ] && patience=3000

# Has a page invoke a command and waits for its answer line "<window>: <tag> ok|error ...".
n=0
invoke() {
  n=$((n + 1))
  send "$(jq -cn --arg w "$1" --arg tag "t$n" --arg c "$2" --argjson a "$3" \
    '{type: "invoke", window: $w, tag: $tag, command: $c, args: $a}')"
}
answer() {
  local rest
  for _ in $(seq "$patience"); do
    rest=$(report_line "$1: t$n ") && { echo "$1: t$n $rest"; return 0; }
    pause 0.1
  done
  fail "no answer t$n in $1"
  return 1
}

# Waits until core events reach both pages (the shell passes them on once a page has loaded
# whole, which may be after it shows its first snapshot).
k=0
listening() {
  k=$((k + 1))
  for _ in $(seq $((patience / 10))); do
    send "{\"type\":\"changed\",\"what\":\"probe$k\"}"
    for _ in $(seq 10); do
      has_line "main: core {\"type\":\"changed\",\"what\":\"probe$k\"}" &&
        has_line "notch: core {\"type\":\"changed\",\"what\":\"probe$k\"}" && return 0
      pause 0.1
    done
  done
  fail "core events do not reach both pages"
}

run=("$program")
if [ "$mode" = valgrind ]; then
  export Malloc=1 JSC_useJIT=0
  run=(valgrind --error-limit=no --num-callers=40 --log-file="$work/valgrind" "$program")
fi
TOVO_CODE_DATA=$work/data TOVO_TEST_REPORT=$report TOVO_TEST_EVENTS=$events "${run[@]}" > "$work/out" 2>&1 &
pid=$!
wait_line "main: loaded state"
listening

# 1. A chooser held open for 12 s: the page's only traffic is the question that opened it.
invoke main dialog:open '{"title":"late answer"}'
"$xpoke" shown "late answer" $((patience / 10)) || fail "the chooser did not open"
sleep 12
"$xpoke" close "late answer" || fail "no chooser to close"
[ "$(answer main)" = "main: t$n ok null" ] || fail "the late answer: $(answer main)"
# The calls after it are answered, from both pages.
for w in main notch; do
  invoke "$w" call '{"method":"usage","args":{}}'
  case "$(answer "$w")" in "$w: t$n ok "*) ;; *) fail "$w's call after the late answer: $(answer "$w")" ;; esac
done
invoke main call '{"method":"no_such","args":{}}'
[ "$(answer main)" = "main: t$n error Неизвестный метод no_such" ] || fail "a refusal after the late answer: $(answer main)"

# 2. The page's web process dies: both pages load again and show the core's state.
echo "--- killing the web process" >> "$report"
victims=$(web_processes "$pid")
[ -n "$victims" ] || fail "no web process to kill"
kill -KILL $victims
wait_line "main: loaded state" 2
wait_line 'notch: call {"method":"state","args":{}}: Отсюда это действие недоступно' 2
listening
invoke main call '{"method":"no_such","args":{}}'
[ "$(answer main)" = "main: t$n error Неизвестный метод no_such" ] || fail "a call after the reload: $(answer main)"

kill -TERM "$pid"
for _ in $(seq "$patience"); do kill -0 "$pid" 2>/dev/null || break; pause 0.1; done
if kill -0 "$pid" 2>/dev/null; then
  fail "still running after SIGTERM"
else
  wait "$pid"
  status=$?
  [ "$status" -eq 0 ] || fail "after SIGTERM: status $status"
fi
pid=

if [ "$mode" = valgrind ]; then
  # An error record is a block of lines after a blank one; report those that pass through
  # the script engine's library.
  bad=$(awk '/^==[0-9]+== $/ { if (rec ~ /Invalid (read|write|free)/ && rec ~ /libjavascriptcoregtk/) print rec; rec = ""; next }
             { rec = rec $0 "\n" }
             END { if (rec ~ /Invalid (read|write|free)/ && rec ~ /libjavascriptcoregtk/) print rec }' "$work/valgrind")
  [ -z "$bad" ] || { fail "invalid memory use in the script engine:"; echo "$bad" | head -80 >&2; }
  grep -E "ERROR SUMMARY" "$work/valgrind" >&2
fi

if [ "$failures" -ne 0 ]; then
  echo "report:" >&2
  sed 's/^/  /' "$report" >&2
  echo "program output:" >&2
  sed 's/^/  /' "$work/out" >&2
  exit 1
fi
echo "late answer test passed"
