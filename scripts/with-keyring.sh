#!/usr/bin/env bash
# Inside a D-Bus session: starts an unlocked Secret Service for the tests
# that use one, then runs the command. The daemon keeps its keyrings in a
# throwaway folder (never the user's own), and it is unlocked with a
# non-empty password: with an empty one gnome-keyring makes no login
# collection, and every store then waits for a prompt that never comes.
set -euo pipefail
if command -v gnome-keyring-daemon >/dev/null && [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  keyrings=$(mktemp -d)
  eval "$(printf 'tolvar-test' | XDG_DATA_HOME="$keyrings" gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
  for _ in $(seq 50); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" && break
    sleep 0.1
  done
  status=0
  "$@" || status=$?
  rm -rf "$keyrings"
  exit "$status"
fi
exec "$@"
