# Sourced by the test scripts (POSIX sh): they run in a UTF-8 locale whatever the machine has
# set, and `need PROGRAM...` stops a test at once, naming the programs this machine lacks,
# instead of letting it wait out its time limit without them.
LANG=C.UTF-8
LC_ALL=C.UTF-8
export LANG LC_ALL
unset LANGUAGE
need() {
  missing=""
  for program in "$@"; do
    command -v "$program" >/dev/null 2>&1 || missing="$missing $program"
  done
  if [ -n "$missing" ]; then
    echo "missing programs:$missing (scripts/setup --tests installs them)" >&2
    exit 1
  fi
}
