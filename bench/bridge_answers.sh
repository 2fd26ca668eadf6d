#!/usr/bin/env bash
# How long the page waits for the shell: a command the page invokes (the core method "send"
# of a chat with no model, which the core refuses at once) timed from the event that asks
# the page to invoke it to the page's report of the answer, in the real program under a
# virtual display. Three cases in one run: a quiet machine, a file chooser held open, and a
# chooser open while every core is busy. Prints the median and the worst of ROUNDS rounds
# (20 by default) for each, and each median's ratio to the quiet one. LOAD busy loops make
# the load (one per core by default).
#
#   bench/bridge_answers.sh   (builds build/release as `make run` does; TOVO_BENCH_PROGRAM
#                              runs another build of the program)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${ROUNDS:-20}
. bench/program.sh
on_display 1600x1000x24 "$0" "$@"
work=$(mktemp -d)
pid=
load=()
finish() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  for p in "${load[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap finish EXIT

mkfifo "$work/events"
: > "$work/report"
TOVO_CODE_DATA=$work/data TOVO_TEST_REPORT=$work/report TOVO_TEST_EVENTS=$work/events "$program" > "$work/out" 2>&1 &
pid=$!
exec 3<>"$work/events"
for _ in $(seq 600); do grep -q "^main: loaded state" "$work/report" && break; sleep 0.1; done
sleep 5  # the page's first work settles

n=0
ask() {  # tag command args-json
  printf '{"type":"invoke","window":"main","tag":"%s","command":"%s","args":%s}\n' "$1" "$2" "$3" >&3
}
# One round trip in ms.
round() {
  n=$((n + 1))
  local t0
  t0=$(date +%s%N)
  ask "r$n" call '{"method":"send","args":{"id":"none","text":"x"}}'
  until grep -q "^main: r$n " "$work/report"; do sleep 0.005; done
  echo $((($(date +%s%N) - t0) / 1000000))
}
# Median and worst of a case.
measure() {
  local times=()
  for _ in $(seq "$rounds"); do times+=("$(round)"); sleep 0.2; done
  printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { printf "%d %d\n", a[int((NR + 1) / 2)], a[NR] }'
}

read -r quiet quiet_worst < <(measure)
ask chooser dialog:open '{"title":"bench chooser"}'
sleep 3
read -r open open_worst < <(measure)
for _ in $(seq "${LOAD:-$(nproc)}"); do (while :; do :; done) & load+=($!); done
read -r busy busy_worst < <(measure)
for p in "${load[@]}"; do kill "$p"; done
load=()

echo "bridge round trip, median (worst) of $rounds:"
echo "  quiet            ${quiet} ms (${quiet_worst} ms)"
awk -v m="$open" -v w="$open_worst" -v q="$quiet" 'BEGIN { printf "  chooser open     %d ms (%d ms)  %.2fx\n", m, w, m / (q ? q : 1) }'
awk -v m="$busy" -v w="$busy_worst" -v q="$quiet" 'BEGIN { printf "  chooser + load   %d ms (%d ms)  %.2fx\n", m, w, m / (q ? q : 1) }'
