#!/usr/bin/env bash
# From the user's Enter in a chat's composer to the frame that shows the message's bubble
# with the stop button, in the real program under a virtual display with motion on (the
# walking pet, on by default), against the time the core itself took to answer that same
# `send` (the shell's timing of the core call, in the test report). The reply streams from a
# local model service for long enough that it is stopped before the next round.
#
# Three cases in one run: a quiet machine, a file chooser held open, and every core busy
# (LOAD busy loops, one per core by default). The text and the Enter are real key presses
# through XTEST where the window takes keys, the Enter once the composer shows the text; while
# the modal chooser is open the window takes no keys, so there the page types them itself
# through the events a keyboard makes. Each case prints the median and worst of ROUNDS rounds
# (15 by default), the core's median, and how many rounds came within one frame of the core:
# Enter to painted at most 1.1 times the core's time plus 17 ms.
#
#   bench/send_bubble.sh   (builds build/release as `make run` does; TOVO_BENCH_PROGRAM
#                           runs another build of the program)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${ROUNDS:-15}
. bench/program.sh
on_display 1600x1000x24 "$0" "$@"
work=$(mktemp -d)
pid=
peers=
load=()
finish() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  [ -n "$peers" ] && kill "$peers" 2>/dev/null
  for p in "${load[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap finish EXIT

bench_xpoke
. desktop/tests/probe.sh
probe_files

start_peers desktop/tests/soak_peers.mjs

export HOME=$work/home
mkdir -p "$HOME" "$work/proj"
TOVO_CODE_DATA=$work/data TOVO_TEST_REPORT=$report TOVO_TEST_EVENTS=$events "$program" > "$work/out" 2>&1 &
pid=$!
page_listens bench || exit 1

setting welcome done
core project_add "$(jq -cn --arg p "$work/proj" '{path: $p}')" > /dev/null
core model_add "$(jq -cn --arg b "http://127.0.0.1:$model_port/v1" \
  '{model: {name: "Поток", kind: "server", protocol: "openai", auth: "none", base_url: $b, model: "test"}, key: ""}')" > /dev/null
[ "$(core state '{}' | jq -r '.settings.pup // "1"')" != 0 ] || { echo "the walking pet is off" >&2; exit 1; }
click '[aria-label^="Новая задача в проекте"]'
click 'textarea[aria-label="Поручение"]'
chat=
for _ in $(seq 100); do
  chat=$(core state '{}' | jq -r '.settings.active_chat // empty')
  [ -n "$chat" ] && break
  sleep 0.1
done
[ -n "$chat" ] || { echo "no chat opened" >&2; exit 1; }
sleep 5  # the page's first work settles
[ "$failures" -eq 0 ] || exit 1

n=0
# One round: appends "<Enter to painted> <core's send>", in ms, to $work/times.
round() {  # keys | page
  n=$((n + 1))
  local text="long r${n} end" at painted took
  if [ "$1" = keys ]; then
    send "$(jq -cn --arg tag "s$n" --arg t "$text" '{type: "watch", tag: $tag, text: $t}')"
    answer_to "main: s$n armed" > /dev/null
    "$xpoke" type "$main_title" "$text"
    # XTEST hands the page the whole text at once, faster than anyone types: the Enter comes
    # once the composer shows it, as a person's does, so that it does not wait behind keys.
    answer_to "main: s$n typed" > /dev/null || return 1
    at=$("$xpoke" key "$main_title" Return)
  else
    send "$(jq -cn --arg tag "s$n" --arg t "$text" '{type: "watch", tag: $tag, text: $t, type_in: true}')"
    at=$(answer_to "main: s$n key ")
  fi
  # Unpainted within a minute: the case reports it and measures no further.
  painted=$(answer_to "main: s$n painted ") || return 1
  until [ "$(grep -c '^main: took send ' "$report")" -ge "$n" ]; do sleep 0.05; done
  took=$(grep '^main: took send ' "$report" | sed -n "${n}p" | awk '{ print $4 }')
  awk -v a="$at" -v p="${painted%% *}" -v t="$took" 'BEGIN { printf "%.1f %.3f\n", p - a, t }' >> "$work/times"
  stop_chat
}
# Stops the chat's run and waits until it has ended.
stop_chat() {
  core stop "$(jq -cn --arg id "$chat" '{id: $id}')" > /dev/null
  until [ "$(core state '{}' | jq --arg id "$chat" '.running | index($id)')" = null ]; do sleep 0.1; done
}
# Sets `result` to "<median> <worst> <core median> <rounds within a frame of the core>".
measure() {
  local lines
  : > "$work/times"
  for _ in $(seq "$rounds"); do
    round "$1" || { result="- - - 0 never painted within a minute (round $n)"; return; }
    sleep 0.3
  done
  mapfile -t lines < "$work/times"
  local core ok
  core=$(printf '%s\n' "${lines[@]}" | awk '{ print $2 }' | sort -n | awk '{ c[NR] = $1 } END { print c[int((NR + 1) / 2)] }')
  ok=$(printf '%s\n' "${lines[@]}" | awk '$1 <= 1.1 * $2 + 17 { ok++ } END { print ok + 0 }')
  result=$(printf '%s\n' "${lines[@]}" | sort -n | awk -v core="$core" -v ok="$ok" '
    { a[NR] = $1 } END { printf "%.0f %.0f %.1f %d\n", a[int((NR + 1) / 2)], a[NR], core, ok }')
}
report_case() {  # name how median worst core ok [what went wrong]
  if [ -n "${7:-}" ]; then printf '  %-15s %-11s %s\n' "$1" "$2" "$7"; return; fi
  printf '  %-15s %-11s %5s ms (%s ms)   core %s ms   within a frame %s of %s\n' "$1" "$2" "$3" "$4" "$5" "$6" "$rounds"
}

measure keys
read -r quiet quiet_worst quiet_core quiet_ok quiet_note <<< "$result"
send '{"type":"invoke","window":"main","tag":"chooser","command":"dialog:open","args":{"title":"bench chooser"}}'
"$xpoke" shown "bench chooser" 60 || { echo "the chooser did not open" >&2; exit 1; }
sleep 2
measure page
read -r open open_worst open_core open_ok open_note <<< "$result"
"$xpoke" close "bench chooser"
answer_to "main: chooser " > /dev/null
stop_chat
for _ in $(seq "${LOAD:-$(nproc)}"); do (while :; do :; done) & load+=($!); done
measure keys
read -r busy busy_worst busy_core busy_ok busy_note <<< "$result"
for p in "${load[@]}"; do kill "$p"; done
load=()
[ "$failures" -eq 0 ] || exit 1

echo "send to bubble painted, median (worst) of $rounds, motion on:"
report_case quiet "real keys" "$quiet" "$quiet_worst" "$quiet_core" "$quiet_ok" "$quiet_note"
report_case "chooser open" "page keys" "$open" "$open_worst" "$open_core" "$open_ok" "$open_note"
report_case "load" "real keys" "$busy" "$busy_worst" "$busy_core" "$busy_ok" "$busy_note"
