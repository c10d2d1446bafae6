#!/usr/bin/env bash
# Runs one test in a desktop session of its own: test-session.sh [--display] PROGRAM [ARGS…].
# The test gets its own D-Bus session bus with an unlocked Secret Service
# (scripts/with-keyring.sh) and, with --display, its own X server. Tests that
# make, read or erase the app's keys, or that type into and grab keys on a
# display, then share nothing and can run in parallel with every other test.
# Listing a program's tests (at build time) needs no session.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
display=
if [ "${1:-}" = --display ]; then
  display=1
  shift
fi
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && exec "$@"
done

xserver=
cleanup() {
  [ -n "$xserver" ] && kill "$xserver" 2>/dev/null && wait "$xserver" 2>/dev/null
  true
}
trap cleanup EXIT
if [ -n "$display" ]; then
  # The server picks a free display number and writes it back, so parallel
  # starts never race for one.
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  Xvfb -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp 5>"$fifo" >/dev/null 2>&1 &
  xserver=$!
  number=
  read -r -t 30 number <"$fifo" || true
  rm -f "$fifo"
  if [ -z "$number" ]; then
    echo "test-session: Xvfb did not start" >&2
    exit 1
  fi
  export DISPLAY=":$number"
fi
# On a bus of its own GTK's accessibility bridge would start an accessibility
# bus for each app and wait 25 s for a registry that never answers.
export NO_AT_BRIDGE=1
status=0
dbus-run-session -- "$here/scripts/with-keyring.sh" "$@" || status=$?
exit "$status"
