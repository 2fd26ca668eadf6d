#!/usr/bin/env bash
# The whole program used for a while as a person uses it, under a virtual display and a
# session bus of its own, against a streaming model service and the fixture site:
#   dbus-run-session -- on_display.sh 1600x1000x24 soak_test.sh <program> <xpoke> <peers script> [seconds]
#
# Round after round for `seconds` (default 60; TOVO_SOAK_SECONDS overrides it, for a longer
# soak by hand), with the page's controls clicked and typed into through XTEST as a user
# does, at the places the page reports: a new task streams a long reply, sent from the
# composer, that the stop button ends mid-way; another gets a short one; settings sections,
# the panel's tabs, the usage pop-up and the palette open and close. Through commands, while
# the long reply streams: the theme and the chat view change; browser tabs open, go and
# close; the notch page asks for its usage, fits and opens on its shortcut; every third round
# a file chooser stays open over those steps. It fails when the program or its page process
# dies, or when any answer or any control stops coming.
set -u
program=$1
xpoke=$2
peers_script=$3
seconds=${TOVO_SOAK_SECONDS:-${4:-60}}
work=$(mktemp -d)
. "$(dirname "$0")/probe.sh"
pid=
peers=
sampler=
cleanup() {
  [ -n "$sampler" ] && kill "$sampler" 2>/dev/null
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  [ -n "$peers" ] && kill "$peers" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

probe_files
export SHELL=/bin/sh HOME=$work/home
mkdir -p "$HOME" "$work/proj"

start_peers "$peers_script"

alive() {
  kill -0 "$pid" 2>/dev/null && return 0
  fail "the program ended during the soak"
  return 1
}

act() { invoke main browser "$(jq -cn --arg a "$1" --argjson b "$2" '{action: $a, args: $b}')" > /dev/null; }

# Whether the main page shows an element that matches the selector (and holds the text).
showing() {
  local tag="s$(date +%s%N)" at
  send "$(jq -cn --arg tag "$tag" --arg s "$1" --arg t "${2:-}" '{type: "where", tag: $tag, selector: $s, text: $t}')"
  at=$(answer_to "main: $tag ")
  case "$at" in "at "* | covered) return 0 ;; esac
  fail "the page shows no '$1' ${2:+holding '$2'}"
  return 1
}
key() { "$xpoke" key "$main_title" "$1" > /dev/null; }
# Types a message into the open chat's composer and sends it with Enter, as a user does.
say() {
  click 'textarea[aria-label="Поручение"]' || return 1
  "$xpoke" type "$main_title" "$1" && key Return && return 0
  fail "could not type '$1' into the composer"
  return 1
}
running() { core state '{}' | jq '.running | length'; }
# Waits (up to $patience) for no chat to run.
settled() {
  for _ in $(seq "$patience"); do [ "$(running)" = 0 ] && return 0; pause 0.1; done
  fail "a chat still runs"
  return 1
}

TOVO_CODE_DATA=$work/data TOVO_TEST_REPORT=$report TOVO_TEST_EVENTS=$events "$program" > "$work/out" 2>&1 &
pid=$!
page_listens soak || exit 1
# The web process of the main page (the notch page shares it): the only one before the
# browser opens a tab, the oldest after.
page_process=$(ps -o pid= --sort=start_time -p "$(web_processes "$pid" | paste -sd,)" | head -n1 | tr -d ' ')
resident() { awk '/^VmRSS:/ { printf "%.0f", $2 / 1024 }' "/proc/$page_process/status" 2>/dev/null; }

setting welcome done
project=$(core project_add "$(jq -cn --arg p "$work/proj" '{path: $p}')" | jq -r .id)
model=$(core model_add "$(jq -cn --arg b "http://127.0.0.1:$model_port/v1" \
  '{model: {name: "Поток", kind: "server", protocol: "openai", auth: "none", base_url: $b, model: "test"}, key: ""}')" | jq -r .id)
[ -n "$project" ] && [ -n "$model" ] || { fail "no project or model to soak with"; exit 1; }

end=$((SECONDS + seconds))
first_minute=$((SECONDS + 60))
first_rounds=
# The page's resident memory swings by some 20 MiB as its heap fills and is collected, so one
# reading can land on either side of a swing: it is read every second from here on.
if [ -n "${TOVO_SOAK_MEMORY:-}" ]; then
  begun=$(date +%s)
  while sleep 1; do echo "$(($(date +%s) - begun)) $(resident)"; done > "$work/resident" &
  sampler=$!
fi
round=0
chooser=
sections=(Модели Обвязки Подключения "Перенос чатов" Проект Телефон Расход Приложение)
while [ "$SECONDS" -lt "$end" ] && [ "$failures" -eq 0 ]; do
  round=$((round + 1))
  # A new task streams a long reply, sent from the composer; the frame that shows the
  # message with the stop button is waited for.
  click '[aria-label^="Новая задача в проекте"]' || break
  text="long story r$round end"
  send "$(jq -cn --arg tag "m$round" --arg t "$text" '{type: "watch", tag: $tag, text: $t}')"
  answer_to "main: m$round armed" > /dev/null || fail "the page did not watch round $round"
  say "$text" || break
  answer_to "main: m$round painted " > /dev/null || { fail "the message of round $round never showed"; alive; break; }

  # While it streams, a chooser stays open every third round over what goes on through
  # commands: the theme and the chat view, browser tabs, the notch.
  title=
  if [ $((round % 3)) -eq 1 ]; then
    title="chooser $round"  # xpoke reads plain window names only
    send "$(jq -cn --arg tag "c$round" --arg t "$title" \
      '{type: "invoke", window: "main", tag: $tag, command: "dialog:open", args: {title: $t}}')"
    "$xpoke" shown "$title" $((patience / 10)) || fail "the chooser of round $round did not open"
  fi
  if [ $((round % 2)) -eq 0 ]; then setting theme dark; setting chat_view wide; else setting theme light; setting chat_view narrow; fi
  act open "$(jq -cn --arg u "$site/form" '{url: $u}')"
  act go "$(jq -cn --arg u "$site/many" '{url: $u}')"
  invoke notch call '{"method":"usage","args":{}}' > /dev/null
  invoke notch notch_fit '{"width":420,"height":60}' > /dev/null
  "$xpoke" notch-key x
  tabs=$(invoke main browser '{"action":"state","args":{}}' | sed -n 's/^ok //p' | jq -c '[.tabs[].id]')
  # Keeps at most three tabs open.
  for id in $(echo "${tabs:-[]}" | jq '.[:-3][]'); do act close "{\"id\": $id}"; done
  if [ -n "$title" ]; then
    # The modal chooser takes the window's keys and clicks: it closes before the next ones.
    "$xpoke" close "$title" || fail "no chooser '$title' to close"
    [ "$(answer_to "main: c$round ")" = "ok null" ] || fail "the chooser's answer: $(grep "^main: c$round " "$report")"
  fi

  # The stop button ends the reply, unless the reply ends first: it may end between the look
  # and the click, and take the button with it.
  if [ "$(running)" != 0 ]; then
    absent_ok=1 click '.send-btn.stop'
    case $? in
      0) ;;
      2) [ "$(running)" = 0 ] || { fail "no stop button while a reply runs"; break; } ;;
      *) break ;;
    esac
  fi
  settled || break
  # Another task gets a short reply.
  click '[aria-label^="Новая задача в проекте"]' || break
  say "hi r$round" || break
  for _ in $(seq 50); do [ "$(running)" != 0 ] && break; pause 0.1; done
  settled || break

  # Two settings sections, the panel's tabs, the usage pop-up and the palette.
  click '.foot-btn' 'Настройки' || break
  for i in 0 1; do
    section=${sections[$(((2 * round + i) % ${#sections[@]}))]}
    click '.settings-nav button' "$section" && showing '.settings-body' ''
  done
  key Escape
  for tab in Изменения Браузер Задача; do
    click '.side-panel .tabs [role="tab"]' "$tab" && showing '.side-panel .tabs [role="tab"][aria-selected="true"]' "$tab"
  done
  click '.usage-button > button' && showing '.usage-button [role="dialog"]'
  key Escape
  key Control_L+k
  showing 'dialog[open]'
  key Escape
  alive || break
  [ -z "$first_rounds" ] && [ "$SECONDS" -ge "$first_minute" ] && first_rounds=$round
done
echo "soak: $round rounds in $seconds s ($(awk -v r="$round" -v s="$seconds" 'BEGIN { printf "%.2f", r * 60 / s }') a minute)" >&2
# With TOVO_SOAK_MEMORY set: the page process's resident memory in the last minute stays within
# 1.3 times what it was in the minute after the first (the medians of their readings); the
# median of every ten minutes is printed too.
if [ -n "${TOVO_SOAK_MEMORY:-}" ]; then
  kill "$sampler" 2>/dev/null
  wait "$sampler" 2>/dev/null
  # The median of the readings taken from second $1 up to, not including, second $2.
  median() {
    awk -v from="$1" -v to="$2" '$2 != "" && $1 >= from && $1 < to { print $2 }' "$work/resident" | sort -n |
      awk '{ m[NR] = $1 } END { if (NR) printf "%d\n", NR % 2 ? m[(NR + 1) / 2] : (m[NR / 2] + m[NR / 2 + 1]) / 2 }'
  }
  span=$(awk '$2 != "" { t = $1 } END { print t + 0 }' "$work/resident")
  first=$(median 60 120)
  last=$(median $((span - 59)) $((span + 1)))
  if [ "$span" -lt 180 ] || [ -z "$first" ] || [ -z "$last" ]; then
    fail "too few readings of the page process $page_process's resident memory: the soak needs three minutes of them"
  else
    steps=
    for ((from = 0; from <= span; from += 600)); do
      part=$(median $from $((from + 600)))
      [ -n "$part" ] && steps+=" $part"
    done
    awk -v f="$first" -v l="$last" -v fr="${first_rounds:-0}" -v r="$round" -v s="$span" -v steps="$steps" 'BEGIN {
      printf "page process resident (medians of readings every second): %d MiB in the second minute (%d rounds by then), %d MiB in the last minute, after %d rounds in %d s: %.2fx; every ten minutes:%s MiB\n", f, fr, l, r, s, l / f, steps }' >&2
    [ "$last" -le $((first * 13 / 10)) ] || fail "the page process grew past 1.3 times its second minute"
  fi
fi

grep -F "перезагружается" "$work/out" >&2 && fail "the page's web process died during the soak"
# Still answering after it all.
[ "$(invoke main call '{"method":"no_such","args":{}}')" = "error Неизвестный метод no_such" ] || fail "no answers after the soak"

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

if [ "$failures" -ne 0 ]; then
  echo "program output:" >&2
  tail -n 60 "$work/out" | sed 's/^/  /' >&2
  exit 1
fi
echo "soak passed"
