#!/usr/bin/env bash
# Inside a D-Bus session: starts an unlocked Secret Service for the tests
# that use one, then runs the command. The daemon keeps its keyrings in a
# throwaway folder (never the user's own), and it is unlocked with a
# non-empty password: with an empty one gnome-keyring makes no login
# collection, and every store then waits for a prompt that never comes.
#
# In CI (the variable CI set) a Secret Service that cannot be had is an
# error with its reason, never a quiet run of the tests without one.
set -euo pipefail
missing() {
  if [ -n "${CI:-}" ]; then
    echo "with-keyring: $1; CI runs every test, so it stops here" >&2
    exit 1
  fi
}
command -v gnome-keyring-daemon >/dev/null || missing "gnome-keyring-daemon is not installed (scripts/install-deps.sh)"
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || missing "no D-Bus session: run under dbus-run-session"
if command -v gnome-keyring-daemon >/dev/null && [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  keyrings=$(mktemp -d)
  eval "$(printf 'tolvar-test' | XDG_DATA_HOME="$keyrings" gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
  # The daemon claims its name a moment after it answers; gdbus waits on the
  # bus's own signal instead of polling it.
  up=
  gdbus wait --session --timeout 5 org.freedesktop.secrets 2>/dev/null && up=1
  [ -n "$up" ] || { rm -rf "$keyrings"; missing "gnome-keyring-daemon started but no Secret Service appeared on the session bus"; }
  status=0
  "$@" || status=$?
  # What the command left on this bus goes with it, before this returns: the
  # keyring daemon, and the accessibility bus, its launcher and its registry
  # that a window asked of the bus, all of them left to the init process
  # once started, so the bus's own end does not reach them; one left would
  # hold the command's output open, and the test runner waits on that. Each
  # round looks again: a registry may be started while its bus is asked to end.
  on_this_bus() {
    local files=(/proc/[0-9]*/environ) found file pid
    mapfile -t found < <(grep -lxzF "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS" "${files[@]}" 2>/dev/null)
    listed=()
    for file in "${found[@]}"; do
      pid=${file#/proc/}
      pid=${pid%/environ}
      # This script and the helpers it starts carry the address too.
      parent_of "$pid"
      [ "$pid" = "$$" ] || [ "$parent" = "$$" ] || listed+=("$pid")
    done
  }
  . "$(dirname "$0")/end-processes.sh"
  end_processes on_this_bus || { [ "$status" != 0 ] || status=1; }
  rm -rf "$keyrings"
  exit "$status"
fi
exec "$@"
