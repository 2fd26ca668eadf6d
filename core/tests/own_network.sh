#!/usr/bin/env bash
# Runs a test in a network namespace of its own: the program's fixed ports (the gateway's
# 7640, phone access's 7650 and 7651) are free there even while a running copy of the program,
# or anything else, holds them on this machine. The loopback interface gets 127.0.0.2 beside
# 127.0.0.1, so that look-ups with AI_ADDRCONFIG still return IPv4 addresses. Inside a checked
# test run (tests/offline/run) it starts that run's name server here too.
# A user who may not make one alone makes it in a user namespace of its own, and the test
# runs as that user again in one more user namespace inside, so that it sees its own ids.
# Where no namespace can be made it says so and runs the test on the machine's network.
set -euo pipefail
if [ "${TOVO_OWN_NETWORK:-}" != 1 ]; then
  if command -v unshare >/dev/null && command -v ip >/dev/null; then
    if unshare --net true 2>/dev/null; then
      TOVO_OWN_NETWORK=1 exec unshare --net "$0" "$@"
    fi
    if [ "$(id -u)" != 0 ] && unshare --user --map-root-user --net true 2>/dev/null; then
      TOVO_OWN_NETWORK=1 TOVO_OWN_NETWORK_IDS="$(id -u):$(id -g)" exec unshare --user --map-root-user --net "$0" "$@"
    fi
  fi
  echo "own_network: cannot make a network namespace here; the test uses this machine's network and fails while another program holds port 7640, 7650 or 7651" >&2
  exec "$@"
fi
ip link set lo up
ip addr add 127.0.0.2/8 dev lo
if [ -n "${TOVO_OWN_NETWORK_IDS:-}" ]; then
  ids="$TOVO_OWN_NETWORK_IDS"
  unset TOVO_OWN_NETWORK_IDS
  set -- unshare --user --map-user="${ids%:*}" --map-group="${ids#*:}" "$@"
fi
if [ -n "${TOVO_OFFLINE_LOG:-}" ]; then
  coproc resolver { exec python3 "$(dirname "$0")/../../tests/offline/resolver.py" "$TOVO_OFFLINE_LOG"; }
  read -r _ <&"${resolver[0]}" || true
  set +e
  "$@"
  status=$?
  kill "$resolver_PID" 2>/dev/null
  exit "$status"
fi
exec "$@"
