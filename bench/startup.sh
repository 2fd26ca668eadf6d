#!/usr/bin/env bash
# Start-up time of the program: from starting it to its page showing the first snapshot of
# the core, the median of several runs under a virtual display, against a bare WebKitGTK
# window loading an empty page (desktop/bench/bare.cpp). The ratio is the figure. The login
# shell's PATH import is timed apart; the program itself runs with a login shell that has
# no start-up files, so the figure is the program's own.
#
#   bench/startup.sh            (RUNS=7 by default; builds build/release as `make run` does)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-7}
build=build/release

if [ -z "${TOVO_BENCH_INNER:-}" ]; then
  [ -f $build/build.ninja ] ||
    cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVO_TESTS=OFF >/dev/null
  cmake --build $build -j "${JOBS:-3}" --target tovo-code tovo-bare >/dev/null
  exec env TOVO_BENCH_INNER=1 dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$@" \
    2> >(grep -v -e '^dbus-daemon' -e 'SpiRegistry' >&2)
fi

work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; rm -rf "$work"' EXIT

now_ms() { echo $(($(date +%s%N) / 1000000)); }
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}'; }

# A login shell without start-up files: it runs the command and nothing else.
quiet_shell=$work/quiet-shell
printf '#!/bin/sh\nexec /bin/sh -c "$2"\n' > "$quiet_shell"
chmod +x "$quiet_shell"

# Waits until the file holds the line; the time in ms.
wait_for() {
  local file=$1 line=$2
  for _ in $(seq 20000); do
    grep -qxF -- "$line" "$file" 2>/dev/null && return 0
    sleep 0.003
  done
  echo "bench: no '$line' within a minute" >&2
  exit 1
}

time_path() {
  local shell=$1
  for _ in $(seq "$runs"); do
    local t0; t0=$(now_ms)
    "$shell" -ilc "printf '<<%s>>' \"\$PATH\"" </dev/null >/dev/null 2>&1 || true
    echo $(($(now_ms) - t0))
  done | median
}

time_program() {
  local data=$work/data report=$work/report
  for i in $(seq 0 "$runs"); do
    : > "$report"
    local t0; t0=$(now_ms)
    SHELL=$quiet_shell TOVO_CODE_DATA=$data TOVO_TEST_REPORT=$report $build/desktop/tovo-code >/dev/null 2>&1 &
    pid=$!
    wait_for "$report" "main: loaded state"
    local t=$(($(now_ms) - t0))
    kill -TERM "$pid"
    wait "$pid" || true
    pid=
    [ "$i" -gt 0 ] && echo "$t"  # the first run only warms the page store and the caches
  done | median
}

time_bare() {
  local report=$work/bare
  for i in $(seq 0 "$runs"); do
    : > "$report"
    local t0; t0=$(now_ms)
    $build/desktop/tovo-bare "$report" >/dev/null 2>&1
    wait_for "$report" "loaded"
    local t=$(($(now_ms) - t0))
    [ "$i" -gt 0 ] && echo "$t"
  done | median
}

user_shell=$(getent passwd "$(id -u)" | cut -d: -f7)
echo "PATH import, shell without start-up files: $(time_path "$quiet_shell") ms"
[ -x "${user_shell:-}" ] && echo "PATH import, login shell $user_shell: $(time_path "$user_shell") ms"
program=$(time_program)
bare=$(time_bare)
echo "tovo-code, start to first snapshot shown: $program ms (median of $runs)"
echo "bare WebKitGTK window, start to empty page loaded: $bare ms (median of $runs)"
awk -v a="$program" -v b="$bare" 'BEGIN {printf "ratio: %.2f\n", (b > 0 ? a / b : 0)}'
