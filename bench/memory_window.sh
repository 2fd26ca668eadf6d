#!/usr/bin/env bash
# The memory of the real window's two long-lived processes: the program's soak
# (desktop/tests/soak_test.sh, the page's controls clicked round after round: chats streamed
# and stopped, settings, the panel's tabs, the usage pop-up, the palette, browser tabs, the
# notch, choosers) run for an hour's worth of rounds in TOVO_SOAK_SECONDS (1200 by default).
#   - the page: the web process that serves the main page, read every second by the soak;
#     it fails when the median of the last minute's readings is over 1.3 times the median of
#     the second minute's;
#   - the program itself (the shell and the core), read every second here: over the last half
#     of the soak, at most its last 10 minutes, the straight line through its readings rises
#     by less than 0.1 MiB a minute.
# The page's process is read every second here too, and the slope of its line over the same
# minutes printed beside the program's.
# It also fails when the soak fails.
#
#   bench/memory_window.sh   (builds build/release as `make run` does; TOVO_BENCH_PROGRAM
#                             runs another build of the program)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/program.sh
on_display 1600x1000x24 "$0" "$@"
bench_xpoke
. desktop/tests/probe.sh
seconds=${TOVO_SOAK_SECONDS:-1200}
readings=$(mktemp)
soak=
sampler=
trap '[ -n "$sampler" ] && kill "$sampler" 2>/dev/null; [ -n "$soak" ] && kill "$soak" 2>/dev/null; rm -f "$readings"' EXIT

TOVO_SOAK_MEMORY=1 desktop/tests/soak_test.sh "$program" "$xpoke" desktop/tests/soak_peers.mjs "$seconds" &
soak=$!
# The program is the soak's child of that name.
shell_process=
for _ in $(seq 600); do
  shell_process=$(ps -o pid=,comm= --ppid "$soak" | awk '$2 == "tovo-code" { print $1; exit }') || true
  [ -n "$shell_process" ] && break
  sleep 0.1
done
if [ -n "$shell_process" ]; then
  (
    begun=$(date +%s)
    page=
    while kill -0 "$shell_process" 2>/dev/null; do
      # The main page's web process: the oldest below the program (the browser's tabs come later).
      [ -n "$page" ] || page=$(ps -o pid= --sort=start_time -p "$(web_processes "$shell_process" | paste -sd,)" 2>/dev/null |
        head -n1 | tr -d ' ') || true
      kib=$(awk '/^(VmRSS|RssAnon|RssFile|RssShmem):/ { printf " %s", $2 }' "/proc/$shell_process/status" 2>/dev/null) || true
      page_kib=$(awk '/^VmRSS:/ { print $2 }' "/proc/${page:-0}/status" 2>/dev/null) || true
      [ -n "$kib" ] && echo "$(($(date +%s) - begun))$kib ${page_kib:-}"
      sleep 1
    done
  ) > "$readings" &
  sampler=$!
fi
status=0
wait "$soak" || status=$?
soak=
[ -n "$sampler" ] && { kill "$sampler" 2>/dev/null || true; }
sampler=

if [ -z "$shell_process" ]; then
  echo "the program's process was never found" >&2
  exit 1
fi
# The least-squares line through the readings of the last half of the soak (at most its last
# 600 s), in MiB a minute: of the whole resident memory, which is what is held to the bound,
# and of its three parts (the process's own memory, the files it maps such as the libraries'
# code, and shared memory), to tell where growth is; and of the page's process.
awk '
  function slope(k,   i, n, sx, sy, sxx, sxy) {
    for (i = 1; i <= NR; i++) if (t[i] >= span - window && (k, i) in m) { n++; sx += t[i]; sy += m[k, i]; sxx += t[i] * t[i]; sxy += t[i] * m[k, i] }
    return n < 2 ? 0 : (n * sxy - sx * sy) / (n * sxx - sx * sx) * 60
  }
  { t[NR] = $1; for (k = 2; k <= NF; k++) m[k, NR] = $k / 1024; span = $1 }
  END {
    if (NR < 120) { print "too few readings of the program'"'"'s memory: " NR > "/dev/stderr"; exit 1 }
    window = span / 2 < 600 ? span / 2 : 600
    first = 60 < NR ? 60 : NR
    all = slope(2)
    printf "program process resident: %.0f MiB after the first minute, %.0f MiB at the end (%d s); over the last %d s it grows by %.3f MiB a minute (its own memory %.0f MiB, %+.3f a minute; mapped files %.0f MiB, %+.3f; shared memory %.0f MiB, %+.3f)\n", m[2, first], m[2, NR], span, window, all, m[3, NR], slope(3), m[4, NR], slope(4), m[5, NR], slope(5) > "/dev/stderr"
    printf "page process resident: %.0f MiB at the end; over the last %d s it grows by %.3f MiB a minute\n", m[6, NR], window, slope(6) > "/dev/stderr"
    if (all >= 0.1) { print "the program process grows by 0.1 MiB a minute or more" > "/dev/stderr"; exit 1 }
  }' "$readings" || status=1
exit "$status"
