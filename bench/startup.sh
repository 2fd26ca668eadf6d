#!/usr/bin/env bash
# Start-up time and memory of the program against a bare WebKitGTK window
# (desktop/bench/bare.cpp), both under a virtual display, in one run:
# - time: from starting it to its page showing the first snapshot of the core, against the
#   bare window's start to its empty page loaded;
# - memory: the resident memory of the process and every process it started (the WebKit
#   network and web processes), MEM_AT seconds after the start (12 by default), against the
#   bare window kept open as long.
# Each figure is the median of RUNS runs (7 by default), the program's and the bare window's
# alternating, after one of each that only warms the caches; the ratios are the figures, and
# the time's also run by run (the median of each program run over the bare run beside it). The
# login shell's PATH import is timed apart; the program itself runs with a login shell that
# has no start-up files, so the figure is the program's own.
#
#   bench/startup.sh     (builds build/release as `make run` does; TOVO_BENCH_PROGRAM runs
#                         another build of the program against the same baseline)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-7}
mem_at=${MEM_AT:-12}
build=build/release

if [ -z "${TOVO_BENCH_INNER:-}" ]; then
  [ -f $build/build.ninja ] ||
    cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVO_TESTS=OFF >/dev/null
  cmake --build $build -j "${JOBS:-3}" --target tovo-code tovo-bare >/dev/null
  exec env TOVO_BENCH_INNER=1 dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$@" \
    2> >(grep -v -e '^dbus-daemon' -e 'SpiRegistry' >&2)
fi

program=${TOVO_BENCH_PROGRAM:-$build/desktop/tovo-code}
work=$(mktemp -d)
pid=
drain=
trap 'for p in $pid $drain; do kill -KILL "$p" 2>/dev/null; done; rm -rf "$work"' EXIT

now_ms() { echo $(($(date +%s%N) / 1000000)); }
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}'; }

# A login shell without start-up files: it runs the command and nothing else.
quiet_shell=$work/quiet-shell
printf '#!/bin/sh\nexec /bin/sh -c "$2"\n' > "$quiet_shell"
chmod +x "$quiet_shell"

# The report is a FIFO the bench holds open for reading and writing: the run writes its lines
# into it, and the bench blocks on reading them. Polling the file instead (a `grep` and a
# `sleep` every few milliseconds) forked hundreds of processes during each start and slowed
# the very start it timed, by some 300 ms on both sides.
open_report() {
  rm -f "$1"
  mkfifo -m 600 "$1"
  exec 3<>"$1"
}

# Reads the report until it holds the line; the rest of the run's lines are drained in the
# background, so that a full FIFO never blocks the writer.
wait_for() {
  local line=$1 got end=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$end" ] && IFS= read -r -t "$((end - SECONDS))" got <&3; do
    if [ "$got" = "$line" ]; then
      cat <&3 >/dev/null &
      drain=$!
      return 0
    fi
  done
  echo "bench: no '$line' within a minute" >&2
  exit 1
}

# Resident memory of the process and all its descendants (the WebKit processes), in KiB:
# one look at the process table, so the reading is taken at the moment asked for.
resident() {
  ps -e -o pid=,ppid=,rss= | awk -v root="$1" '
    { parent[$1] = $2; rss[$1] = $3 }
    END {
      for (p in parent) {
        for (q = p; q != "" && q != 0 && q != 1; q = parent[q]) if (q == root) { sum += rss[p]; break }
      }
      print sum + 0
    }'
}

# Sleeps until `seconds` after the start time t0 (ms).
sleep_until() {
  local left=$(($1 + $2 * 1000 - $(now_ms)))
  [ "$left" -gt 0 ] && sleep "$(awk -v ms="$left" 'BEGIN {print ms / 1000}')"
  return 0
}

# One run of a command: its start time until its report holds the line, in ms, and its
# resident memory MEM_AT seconds after its start, in KiB, added as a line to the file `out`
# (none for a run that only warms the caches).
run_one() {
  local out=$1 report=$2 line=$3
  shift 3
  open_report "$report"
  local t0; t0=$(now_ms)
  "$@" >/dev/null 2>&1 &
  pid=$!
  wait_for "$line"
  local t=$(($(now_ms) - t0))
  sleep_until "$t0" "$mem_at"
  local m; m=$(resident "$pid")
  kill -TERM "$pid"
  wait "$pid" || true
  pid=
  kill "$drain" 2>/dev/null || true
  wait "$drain" 2>/dev/null || true
  drain=
  exec 3<&-
  [ -z "$out" ] || echo "$t $m" >> "$out"
}

# The program's runs and the bare window's alternate, so that a machine that grows busier or
# quieter while the bench runs moves both sides alike.
run_program() {
  run_one "$1" "$work/report" "main: loaded state" \
    env SHELL="$quiet_shell" TOVO_CODE_DATA="$work/data" TOVO_TEST_REPORT="$work/report" "$program"
}
run_bare() {
  run_one "$1" "$work/bare" "loaded" "$build/desktop/tovo-bare" "$work/bare" stay
}

time_path() {
  local shell=$1
  for _ in $(seq "$runs"); do
    local t0; t0=$(now_ms)
    "$shell" -ilc "printf '<<%s>>' \"\$PATH\"" </dev/null >/dev/null 2>&1 || true
    echo $(($(now_ms) - t0))
  done | median
}

user_shell=$(getent passwd "$(id -u)" | cut -d: -f7)
echo "PATH import, shell without start-up files: $(time_path "$quiet_shell") ms"
[ -x "${user_shell:-}" ] && echo "PATH import, login shell $user_shell: $(time_path "$user_shell") ms"
# The first round only warms the page store and the caches.
run_program ""
run_bare ""
for _ in $(seq "$runs"); do
  run_program "$work/program"
  run_bare "$work/bare-runs"
done
p_time=$(cut -d' ' -f1 "$work/program" | median)
p_mem=$(($(cut -d' ' -f2 "$work/program" | median) / 1024))
b_time=$(cut -d' ' -f1 "$work/bare-runs" | median)
b_mem=$(($(cut -d' ' -f2 "$work/bare-runs" | median) / 1024))
echo "runs: $runs each, memory read ${mem_at} s after the start"
echo "tovo-code: start to first snapshot shown $p_time ms; resident memory with its WebKit processes $p_mem MiB (medians)"
echo "bare WebKitGTK window: start to empty page loaded $b_time ms; resident memory kept open $b_mem MiB (medians)"
awk -v a="$p_time" -v b="$b_time" 'BEGIN {printf "time ratio: %.2f (goal at most 1.3)\n", (b > 0 ? a / b : 0)}'
# Each run of the program against the bare window's run beside it: a machine that grows busier
# or quieter over the minute the bench takes moves the bare window's median as much as the
# program's, but not the ratio within a pair taken seconds apart.
paste -d' ' "$work/program" "$work/bare-runs" | awk '{print $1 / $3}' | sort -n |
  awk '{a[NR]=$1} END {printf "time ratio, run by run: %.2f (median of %d pairs)\n", (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2, NR}'
awk -v a="$p_mem" -v b="$b_mem" 'BEGIN {printf "memory ratio: %.2f (goal at most 1.5)\n", (b > 0 ? a / b : 0)}'
