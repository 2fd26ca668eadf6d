#!/usr/bin/env bash
# The page's memory in the real window: the program's soak (desktop/tests/soak_test.sh, the
# page's controls clicked round after round: chats streamed and stopped, settings, the
# panel's tabs, the usage pop-up, the palette, browser tabs, the notch, choosers) run for an
# hour's worth of rounds in TOVO_SOAK_SECONDS (1200 by default), reading the resident memory
# of the web process that serves the main page every second. It fails when the median of the
# last minute's readings is over 1.3 times the median of the second minute's, or when the
# soak fails.
#
#   bench/memory_window.sh   (builds build/release as `make run` does; TOVO_BENCH_PROGRAM
#                             runs another build of the program)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/program.sh
on_display 1600x1000x24 "$0" "$@"
bench_xpoke
TOVO_SOAK_MEMORY=1 desktop/tests/soak_test.sh "$program" "$xpoke" desktop/tests/soak_peers.mjs "${TOVO_SOAK_SECONDS:-1200}"
