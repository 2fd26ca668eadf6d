#!/usr/bin/env bash
# Runs a test as the first process of a PID namespace of its own, so that whatever it starts
# ends with it however it ends (its own crash, a time limit's SIGKILL of it or of this
# script): the kernel kills every process of the namespace then, also the ones the test
# stopped and a chain of processes still growing, which would otherwise come to init and run
# on. A user who may not make one alone makes it in a user namespace of its own, and the test
# runs as that user again in one more user namespace inside. Where no namespace can be made
# it says so and runs the test as it is.
set -euo pipefail
if command -v unshare >/dev/null; then
  if unshare --pid --fork --mount-proc true 2>/dev/null; then
    exec unshare --pid --fork --kill-child --mount-proc "$@"
  fi
  if [ "$(id -u)" != 0 ] && unshare --user --map-root-user --pid --fork --mount-proc true 2>/dev/null; then
    exec unshare --user --map-root-user --pid --fork --kill-child --mount-proc \
      unshare --user --map-user="$(id -u)" --map-group="$(id -g)" "$@"
  fi
fi
echo "own_pids: cannot make a PID namespace here; what the test starts may outlive it when it is killed" >&2
exec "$@"
