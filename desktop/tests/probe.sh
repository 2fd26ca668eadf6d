# What the program tests share, sourced by each: the failure count, the test probe's two
# files (the program writes what happens to $report and reads commands from the pipe $events),
# and waiting for a line. The sourcing script sets $work, and $report and $events in it
# before it starts the program; $patience (tenths of a second) bounds each wait.
patience=${patience:-600}
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Makes the probe's files in $work.
probe_files() {
  report=$work/report
  events=$work/events
  mkfifo "$events"
  : > "$report"
}

# Hands the program one command through the events pipe.
send() {
  timeout 10 sh -c 'printf "%s\n" "$1" > "$2"' send "$1" "$events" || fail "could not send $1"
}

# Waits for the `count`-th (default first) occurrence of an exact line in the report.
wait_line() {
  for _ in $(seq "$patience"); do
    [ "$(grep -cxF -- "$1" "$report")" -ge "${2:-1}" ] && return 0
    sleep 0.1
  done
  fail "no line '$1' (${2:-1}) in the report:"
  sed 's/^/  /' "$report" >&2
  return 1
}

# The WebKit web processes below a process in the process table, one a line.
web_processes() {
  ps -e -o pid=,ppid=,comm= | awk -v root="$1" '
    { parent[$1] = $2; name[$1] = $3 }
    END {
      for (p in parent) {
        if (name[p] !~ /^WebKitWebProces/) continue
        for (q = parent[p]; q != "" && q != 0; q = parent[q]) if (q == root) { print p; break }
      }
    }'
}
