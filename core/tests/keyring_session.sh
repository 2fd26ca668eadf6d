#!/bin/sh
# Runs a program against a fresh, unlocked gnome-keyring that offers only the Secret Service.
# Call it inside a private session bus, with HOME and XDG_RUNTIME_DIR pointing at throw-away
# folders (the keyring files are written there):
#   dbus-run-session -- sh keyring_session.sh PROGRAM [ARG...]
set -eu
. "$(dirname "$0")/../../tests/need.sh"
need gnome-keyring-daemon dbus-send

# The password on standard input creates and unlocks the "login" collection, which becomes
# the default one, so items can be stored without any prompt.
printf 'tovo-test' | gnome-keyring-daemon --foreground --unlock --components=secrets >"$HOME/keyring.log" 2>&1 &
daemon=$!
trap 'kill "$daemon" 2>/dev/null || true' EXIT

# Wait (up to 10 s) until the daemon owns the Secret Service name on this bus, so the program
# never triggers D-Bus activation of a second daemon.
ready=0
for _ in $(seq 1 200); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    ready=1
    break
  fi
  kill -0 "$daemon" 2>/dev/null || break
  sleep 0.05
done
if [ "$ready" != 1 ]; then
  echo "keyring_session.sh: gnome-keyring-daemon did not offer the Secret Service:" >&2
  cat "$HOME/keyring.log" >&2
  exit 1
fi

"$@"
