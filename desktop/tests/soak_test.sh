#!/usr/bin/env bash
# The whole program used for a while as a person uses it, under a virtual display and a
# session bus of its own, against a streaming model service and the fixture site:
#   dbus-run-session -- on_display.sh 1600x1000x24 soak_test.sh <program> <xpoke> <peers script> [seconds]
#
# Round after round for `seconds` (default 60; TOVO_SOAK_SECONDS overrides it, for a longer
# soak by hand): a chat streams a long reply that is stopped mid-way, another streams a short
# one, both while the page shows them; the theme and the chat view change; browser tabs open,
# go and close; the notch page asks for its usage, fits and opens on its shortcut; a file
# chooser stays open for a few seconds while the rest goes on. It fails when the program or
# its page process dies, or when any answer stops coming.
set -u
program=$1
xpoke=$2
peers_script=$3
seconds=${TOVO_SOAK_SECONDS:-${4:-60}}
work=$(mktemp -d)
. "$(dirname "$0")/probe.sh"
pid=
peers=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  [ -n "$peers" ] && kill "$peers" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

probe_files
export SHELL=/bin/sh HOME=$work/home
mkdir -p "$HOME" "$work/proj"

node "$peers_script" > "$work/peers" 2>&1 &
peers=$!
for _ in $(seq 100); do grep -qs '^models ' "$work/peers" && break; sleep 0.1; done
site=http://127.0.0.1:$(sed -n 's/^site //p' "$work/peers")
model_port=$(sed -n 's/^models //p' "$work/peers")
[ -n "$model_port" ] || { echo "the peers did not start: $(cat "$work/peers")" >&2; exit 1; }

alive() {
  kill -0 "$pid" 2>/dev/null && return 0
  fail "the program ended during the soak"
  return 1
}

# Has a page ("main" or "notch") invoke a command; prints its answer ("ok <json>" or
# "error <text>"), waiting up to 60 s for it. Tags are unique without a counter: invoke often
# runs in a subshell.
invoke() {
  local tag="t$(date +%s%N)" line
  send "$(jq -cn --arg w "$1" --arg tag "$tag" --arg c "$2" --argjson a "$3" \
    '{type: "invoke", window: $w, tag: $tag, command: $c, args: $a}')"
  for _ in $(seq 600); do
    line=$(grep -m1 "^$1: $tag " "$report") && { echo "${line#"$1: $tag "}"; return 0; }
    sleep 0.1
  done
  fail "no answer to $1 $2 $3"
  alive
  return 1
}
core() {
  local a
  a=$(invoke main call "$(jq -cn --arg m "$1" --argjson a "$2" '{method: $m, args: $a}')") || return 1
  case "$a" in
    "ok "*) echo "${a#ok }" ;;
    *) fail "$1 $2: $a" ;;
  esac
}
act() { invoke main browser "$(jq -cn --arg a "$1" --argjson b "$2" '{action: $a, args: $b}')" > /dev/null; }
setting() { core setting "$(jq -cn --arg k "$1" --arg v "$2" '{key: $k, value: $v}')" > /dev/null; }

TOVO_CODE_DATA=$work/data TOVO_TEST_REPORT=$report TOVO_TEST_EVENTS=$events "$program" > "$work/out" 2>&1 &
pid=$!
for _ in $(seq 600); do grep -qxF "main: loaded state" "$report" && break; sleep 0.1; done
# Core events reach the page once it has loaded whole: invokes travel as events.
for _ in $(seq 60); do
  send '{"type":"changed","what":"soak"}'
  sleep 1
  grep -qxF 'main: core {"type":"changed","what":"soak"}' "$report" && break
done
grep -qxF 'main: core {"type":"changed","what":"soak"}' "$report" || { fail "the page never listened"; exit 1; }

setting welcome done
project=$(core project_add "$(jq -cn --arg p "$work/proj" '{path: $p}')" | jq -r .id)
model=$(core model_add "$(jq -cn --arg b "http://127.0.0.1:$model_port/v1" \
  '{model: {name: "Поток", kind: "server", protocol: "openai", auth: "none", base_url: $b, model: "test"}, key: ""}')" | jq -r .id)
[ -n "$project" ] && [ -n "$model" ] || { fail "no project or model to soak with"; exit 1; }

new_chat() {
  local chat
  chat=$(core chat_new "$(jq -cn --arg p "$project" '{project: $p, brief: "soak"}')" | jq -r .id)
  [ -n "$chat" ] || return 1
  core set_model "$(jq -cn --arg id "$chat" --arg m "$model" '{id: $id, model: $m}')" > /dev/null
  setting active_chat "$chat"
  echo "$chat"
}

end=$((SECONDS + seconds))
round=0
chooser=
while [ "$SECONDS" -lt "$end" ] && [ "$failures" -eq 0 ]; do
  round=$((round + 1))
  # A chooser left open over the next steps, every third round.
  if [ $((round % 3)) -eq 1 ]; then
    chooser=c$round
    title="chooser $round"  # xpoke reads plain window names only
    send "$(jq -cn --arg tag "$chooser" --arg t "$title" \
      '{type: "invoke", window: "main", tag: $tag, command: "dialog:open", args: {title: $t}}')"
    "$xpoke" shown "$title" 60 || fail "the chooser of round $round did not open"
  fi
  long=$(new_chat) || { fail "no chat"; break; }
  core send "$(jq -cn --arg id "$long" '{id: $id, text: "a long story, please"}')" > /dev/null
  sleep 2
  core stop "$(jq -cn --arg id "$long" '{id: $id}')" > /dev/null
  short=$(new_chat) || { fail "no chat"; break; }
  core send "$(jq -cn --arg id "$short" '{id: $id, text: "hi"}')" > /dev/null
  if [ $((round % 2)) -eq 0 ]; then setting theme dark; setting chat_view wide; else setting theme light; setting chat_view narrow; fi
  act open "$(jq -cn --arg u "$site/form" '{url: $u}')"
  act go "$(jq -cn --arg u "$site/many" '{url: $u}')"
  invoke notch call '{"method":"usage","args":{}}' > /dev/null
  invoke notch notch_fit '{"width":420,"height":60}' > /dev/null
  "$xpoke" notch-key x
  core state '{}' > /dev/null
  tabs=$(invoke main browser '{"action":"state","args":{}}' | sed -n 's/^ok //p' | jq -c '[.tabs[].id]')
  # Keeps at most three tabs open.
  for id in $(echo "${tabs:-[]}" | jq '.[:-3][]'); do act close "{\"id\": $id}"; done
  if [ -n "$chooser" ] && { [ $((round % 3)) -eq 0 ] || [ "$SECONDS" -ge "$end" ]; }; then
    "$xpoke" close "$title" || fail "no chooser '$title' to close"
    for _ in $(seq 600); do grep -q "^main: $chooser " "$report" && break; sleep 0.1; done
    grep -qx "main: $chooser ok null" "$report" || fail "the chooser's answer: $(grep "^main: $chooser " "$report")"
    chooser=
  fi
  alive || break
done
echo "soak: $round rounds in $seconds s" >&2

grep -F "перезагружается" "$work/out" >&2 && fail "the page's web process died during the soak"
# Still answering after it all.
[ "$(invoke main call '{"method":"no_such","args":{}}')" = "error Неизвестный метод no_such" ] || fail "no answers after the soak"

kill -TERM "$pid"
for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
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
