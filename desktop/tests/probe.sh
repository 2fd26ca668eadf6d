# What the program tests share, sourced by each: the failure count, the test probe's two
# files (the program writes what happens to $report and reads commands from the pipe $events),
# and waiting for a line. The sourcing script sets $work, and $report and $events in it
# before it starts the program; $patience (tenths of a second) bounds each wait. It guards
# against a hang only: a wait that passes ends at once, and a sanitizer build of the program
# starting its page beside other work (two test runs, busy loops) has needed over 40 s.
patience=${patience:-1200}
. "$(dirname "${BASH_SOURCE[0]}")/../../tests/need.sh"
need jq node ps timeout awk sed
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
  clear_report
}

# Hands the program one command through the events pipe.
send() {
  timeout 10 sh -c 'printf "%s\n" "$1" > "$2"' send "$1" "$events" || fail "could not send $1"
}

# Waits start no process for each look: on this kind of machine a process costs more than
# the look, and a test waits thousands of times.
# A pause: a read that times out on a pipe nobody writes to.
exec {pause_fd}<> <(:)
pause() { read -r -t "$1" -u "$pause_fd" _ || :; }

# The report is read on from where the last look left off, so that a look costs what was
# added since, not what the report holds (a soak's report grows to megabytes, and tests look
# at it ten times a second). Its whole lines go to report_lines (without their newlines),
# each counted in report_count and listed under its first two words ("main: t12") in
# report_by_key; a line the program is still appending is not whole until its newline, and
# its start waits in report_part. report_offset counts the bytes taken. A test empties the
# report only through clear_report.
declare -A report_count report_by_key
unread_report() {
  report_fd=
  report_reader=
  report_offset=0
  report_part=
  report_lines=()
  report_count=()
  report_by_key=()
}
unread_report
# Empties the report, for a fresh start of the program: the next look reads it from its start.
clear_report() {
  : > "$report"
  [ -n "$report_fd" ] && [ "$report_reader" = "$BASHPID" ] && exec {report_fd}<&-
  unread_report
}

# Takes the lines added to the report since the last look. A subshell ($(…), a pipe) reads
# through a descriptor of its own, moved to where its parent left off: reading on through the
# parent's shared one would take lines from under the parent.
read_report() {
  local LC_ALL=C line rest new
  if [ "$report_reader" != "$BASHPID" ]; then
    exec {report_fd}<"$report" || return 1
    [ "$report_offset" = 0 ] ||
      dd skip="$report_offset" iflag=skip_bytes count=0 status=none <&"$report_fd" || return 1
    report_reader=$BASHPID
  fi
  mapfile -u "$report_fd" new
  for line in "${new[@]}"; do
    report_offset=$((report_offset + ${#line}))
    line=$report_part$line
    report_part=
    # Only the last line read can lack its newline.
    [[ $line == *$'\n' ]] || { report_part=$line; break; }
    line=${line%$'\n'}
    [ -n "$line" ] || continue
    report_lines+=("$line")
    report_count[$line]=$((${report_count[$line]:-0} + 1))
    rest=${line#* }
    report_by_key[${line%%" "*} ${rest%%" "*}]+=" $((${#report_lines[@]} - 1))"
  done
}

# Whether the report holds at least `count` (default 1) whole lines that are exactly the text.
has_line() {
  read_report
  [ -n "$1" ] && [ "${report_count[$1]:-0}" -ge "${2:-1}" ]
}

# Waits for the `count`-th (default first) occurrence of an exact line in the report.
wait_line() {
  for _ in $(seq "$patience"); do
    has_line "$@" && return 0
    pause 0.1
  done
  fail "no line '$1' (${2:-1}) in the report:"
  sed 's/^/  /' "$report" >&2
  return 1
}

# Starts the peers script (a model service and a fixture site; its arguments follow) with its
# output in $work/peers; sets `peers` (its pid), `model_port` and `site`.
start_peers() {
  node "$@" > "$work/peers" 2>&1 &
  peers=$!
  for _ in $(seq "$patience"); do grep -qs '^models ' "$work/peers" && break; pause 0.1; done
  model_port=$(sed -n 's/^models //p' "$work/peers")
  site=http://127.0.0.1:$(sed -n 's/^site //p' "$work/peers")
  [ -n "$model_port" ] || { echo "the peers did not start: $(cat "$work/peers")" >&2; exit 1; }
}

# Waits until the main page has loaded and hears core events (invokes travel as events too),
# sending a `changed` event named `what` each second (up to $patience).
page_listens() {
  local heard="main: core {\"type\":\"changed\",\"what\":\"$1\"}"
  wait_line "main: loaded state" || return 1
  for _ in $(seq $((patience / 10))); do
    send "{\"type\":\"changed\",\"what\":\"$1\"}"
    pause 1
    has_line "$heard" && return 0
  done
  fail "the page never listened"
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

# Prints the rest of the report's first whole line that starts with the prefix; fails when
# there is none. A long line the program is still appending is not whole until its newline.
# A prefix that holds a line's first two words and the space after them (a tag's answers:
# "main: t12 ") looks only at the lines listed under those words.
report_line() {
  local LC_ALL=C i rest=${1#* } lines
  read_report
  if [[ $rest == *" "* ]]; then
    lines=${report_by_key[${1%%" "*} ${rest%%" "*}]:-}
  else
    lines=${!report_lines[*]}
  fi
  for i in $lines; do
    if [[ ${report_lines[i]} == "$1"* ]]; then
      printf '%s\n' "${report_lines[i]:${#1}}"
      return 0
    fi
  done
  return 1
}

# Waits (up to $patience) for the report's first line that starts with the prefix and prints the
# rest of it.
answer_to() {
  for _ in $(seq "$patience"); do
    report_line "$1" && return 0
    pause 0.1
  done
  return 1
}

# Has a page ("main" or "notch") invoke a command; prints its answer ("ok <json>" or
# "error <text>"). Tags are unique without a counter: invoke often runs in a subshell.
invoke() {
  local tag="t$(date +%s%N)"
  send "$(jq -cn --arg w "$1" --arg tag "$tag" --arg c "$2" --argjson a "$3" \
    '{type: "invoke", window: $w, tag: $tag, command: $c, args: $a}')"
  answer_to "$1: $tag " && return 0
  fail "no answer to $1 $2 $3"
  return 1
}

# A core method called by the main page; prints its value.
core() {
  local a
  a=$(invoke main call "$(jq -cn --arg m "$1" --argjson a "$2" '{method: $m, args: $a}')") || return 1
  case "$a" in
    "ok "*) echo "${a#ok }" ;;
    *) fail "$1 $2: $a"; return 1 ;;
  esac
}
setting() { core setting "$(jq -cn --arg k "$1" --arg v "$2" '{key: $k, value: $v}')" > /dev/null; }

# Clicks, as a user does, the main page's control that matches the selector (and holds the
# text): the page says where it is, and $xpoke clicks there in the window titled $main_title.
# A control covered for a moment (a closing pop-up) is asked for again. With absent_ok set, a
# control that is not there returns 2 and is no failure.
main_title=${main_title:-Tovo Code}
click() {
  local tag at
  for _ in 1 2 3 4 5; do
    tag="w$(date +%s%N)"
    send "$(jq -cn --arg tag "$tag" --arg s "$1" --arg t "${2:-}" '{type: "where", tag: $tag, selector: $s, text: $t}')"
    at=$(answer_to "main: $tag ") || break
    case "$at" in
      "at "*)
        set -- $at "$1" "${2:-}"
        "$xpoke" click "$main_title" "$2" "$3" && return 0
        fail "the click on '$4' ${5:+holding '$5' }did not reach the window"
        return 1 ;;
      covered) pause 0.5 ;;
      none) [ -n "${absent_ok:-}" ] && return 2; break ;;
      *) break ;;
    esac
  done
  fail "no control '$1' ${2:+holding '$2' }to click: ${at:-no answer}"
  return 1
}
