# Sourced by the test scripts (POSIX sh): they run in a UTF-8 locale whatever the machine has
# set, and `need PROGRAM...` stops a test at once, naming the programs this machine lacks,
# instead of letting it wait out its time limit without them. Its variables carry a prefix of
# their own: the sourcing scripts keep names such as `program` for themselves.
LANG=C.UTF-8
LC_ALL=C.UTF-8
export LANG LC_ALL
unset LANGUAGE
need() {
  need_missing=""
  for need_program in "$@"; do
    command -v "$need_program" >/dev/null 2>&1 || need_missing="$need_missing $need_program"
  done
  if [ -n "$need_missing" ]; then
    echo "missing programs:$need_missing (scripts/setup --tests installs them)" >&2
    exit 1
  fi
}
