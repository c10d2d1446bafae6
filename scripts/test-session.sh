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
# A desktop session has a runtime folder of its own, only its user's. The
# accessibility bus keeps its socket there under the display's number: with
# one folder for every session, a session ending beside a new one on the same
# display number took the new one's socket away, and its programs' bridge
# failed to connect.
runtime=$(mktemp -d)
chmod 700 "$runtime"
export XDG_RUNTIME_DIR=$runtime
cleanup() {
  [ -n "$xserver" ] && kill "$xserver" 2>/dev/null && wait "$xserver" 2>/dev/null
  rm -rf "$runtime"
  true
}
trap cleanup EXIT
if [ -n "$display" ]; then
  # The server picks a free display number and writes it back, so parallel
  # starts never race for one. It never resets (see in_session in test.sh).
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  Xvfb -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp -noreset 5>"$fifo" >/dev/null 2>&1 &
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
# GTK's accessibility bridge stays on, as on a person's desktop: the session
# bus starts the accessibility bus and its registry when an app asks.
# A test that hangs would hold the whole run until the CI machine's own
# limit, and say nothing. Past TOLVAR_TEST_LIMIT seconds (300 unless set) the
# stacks of its programs are printed and everything it started is killed, so
# it fails, and is retried, like any other failing test. The test runs in a
# process group of its own so that one kill reaches all of it.
limit=${TOLVAR_TEST_LIMIT:-300}
setsid dbus-run-session -- "$here/scripts/with-keyring.sh" "$@" &
test_pid=$!
watch() {
  local sleeper
  sleep "$limit" </dev/null >/dev/null 2>&1 &
  sleeper=$!
  trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
  wait "$sleeper" || return 0
  echo "test-session: still running after $limit s: the stacks of its programs, then it is stopped" >&2
  local pid
  for pid in $(pgrep -g "$test_pid"); do
    case $(cat "/proc/$pid/comm" 2>/dev/null) in
    test_* | tolvar*)
      echo "test-session: process $pid ($(tr '\0' ' ' <"/proc/$pid/cmdline" | cut -c1-200))" >&2
      if command -v gdb >/dev/null; then
        timeout 60 gdb -p "$pid" -batch -nx -ex "thread apply all bt" </dev/null 2>&1 | grep -E '^(Thread|#)' >&2 || true
      fi
      ;;
    esac
  done
  kill -KILL -- "-$test_pid" 2>/dev/null || true
}
watch &
watcher=$!
status=0
wait "$test_pid" || status=$?
kill "$watcher" 2>/dev/null || true
wait "$watcher" 2>/dev/null || true
# Whatever the test started is in its session, found by that alone: one that
# dropped the bus's address (with-keyring.sh ends those that carry it) or
# the session's bus, which dbus-run-session asks to end but does not wait
# for. Each would hold the test's output open, and the runner waits on it.
in_test_session() { mapfile -t listed < <(pgrep -s "$test_pid"); }
. "$here/scripts/end-processes.sh"
end_processes in_test_session || { [ "$status" != 0 ] || status=1; }
exit "$status"
