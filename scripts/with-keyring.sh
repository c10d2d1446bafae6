#!/usr/bin/env bash
# Inside a D-Bus session: starts an unlocked Secret Service for the tests
# that use one, then runs the command.
set -euo pipefail
if command -v gnome-keyring-daemon >/dev/null; then
  eval "$(printf '' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
fi
exec "$@"
