#!/usr/bin/env bash
# Idle CPU time of the program with the notch window shown against the same program with the
# setting `notch` "0", one run each in the same session under a virtual display: the
# notch's hover watcher should cost next to nothing. A first start makes the data folder, so
# that both runs find the same one. Each run settles until its start-up work is done (two
# seconds below 5 % of one core, at most SETTLE seconds, 90 by default), then the CPU time
# of the process and every process it started is taken over IDLE seconds (30 by default).
# Prints both figures and their ratio.
#
#   bench/notch_idle.sh     (builds build/release as `make run` does; TOVO_BENCH_PROGRAM runs
#                            another build of the program)
set -euo pipefail
cd "$(dirname "$0")/.."
settle=${SETTLE:-90}
idle=${IDLE:-30}
. bench/program.sh
on_display 1600x900x24 "$0" "$@"
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; rm -rf "$work"' EXIT

# CPU time (clock ticks) of the process and all its descendants.
cpu_ticks() {
  local total=0 p
  for p in $(ps -e -o pid=,ppid= | awk -v root="$1" '
      { parent[$1] = $2 }
      END { for (p in parent) { q = p; while (q != "" && q != 0 && q != root) q = parent[q]; if (q == root) print p } }'); do
    [ -r /proc/$p/stat ] || continue
    total=$((total + $(awk '{sub(/^.*\) /, ""); print $12 + $13}' /proc/$p/stat 2>/dev/null || echo 0)))
  done
  echo $total
}

# One run: start, settle, measure, stop. Prints the ticks used over the idle time.
run() {
  HOME=$work TOVO_CODE_DATA=$work/data SHELL=/bin/sh "$program" >/dev/null 2>&1 &
  pid=$!
  local a b quiet=$(($(getconf CLK_TCK) / 10)) waited=0
  a=$(cpu_ticks "$pid")
  while [ "$waited" -lt "$settle" ]; do
    sleep 2
    waited=$((waited + 2))
    b=$(cpu_ticks "$pid")
    [ $((b - a)) -le "$quiet" ] && [ "$waited" -ge 6 ] && break
    a=$b
  done
  a=$(cpu_ticks "$pid")
  sleep "$idle"
  b=$(cpu_ticks "$pid")
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
  echo $((b - a))
}

run >/dev/null
shown=$(run)
sqlite3 "$work/data/tovo-code.db" "INSERT OR REPLACE INTO settings (key, value) VALUES ('notch', '0')"
hidden=$(run)
hz=$(getconf CLK_TCK)
awk -v s="$shown" -v h="$hidden" -v hz="$hz" -v t="$idle" 'BEGIN {
  printf "idle CPU over %d s: notch shown %.2f s, notch \"0\" %.2f s\n", t, s / hz, h / hz
  printf "ratio shown/off: %.2f\n", (h > 0 ? s / h : (s > 0 ? 999 : 1))
}'
