#!/usr/bin/env bash
# The smoke test of the app a person runs, the tree built without test hooks:
#   smoke-release.sh RELEASE_TREE HOOKED_TREE ARTIFACT_DIR
# Run it inside xvfb-run, dbus-run-session and scripts/with-keyring.sh. The
# release app starts on a fresh data folder, shows its window (a screenshot
# lands in ARTIFACT_DIR) and ends with status 0 on SIGTERM; the hook
# variables change nothing in it. The hooked tree's app, given the same kill
# point, dies there: that shows the point is one start-up really passes.
set -euo pipefail
release=$1 hooked=$2 artifacts=$3
app="$release/app/tolvar"
kill_point=startup::run::before_note_app_start
fail() {
  echo "release smoke test FAILED: $*" >&2
  exit 1
}
[ -x "$app" ] || fail "no app at $app"
[ -x "$hooked/app/tolvar" ] || fail "no hooked app at $hooked/app/tolvar"
[ -n "${DISPLAY:-}" ] || fail "no display: run under xvfb-run"
mkdir -p "$artifacts"

hook_names='TOLVAR_(TEST_|KILL_AT|FAIL_AT|PAUSE_|GATE_|STARTUP_TIMING)'
if found=$(strings "$app" "$release/tools/tolvar-core" | grep -E "$hook_names"); then
  fail "hook variable names in the release binaries: $found"
fi

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Starts one app on its own fresh folders with the hook variables set.
start_app() {
  local name=$1 program=$2
  mkdir -p "$work/$name"
  env HOME="$work/$name/home" XDG_DATA_HOME="$work/$name/data" XDG_CONFIG_HOME="$work/$name/config" \
    XDG_CACHE_HOME="$work/$name/cache" TOLVAR_TEST_IPC_DIR="$work/$name/ipc" TOLVAR_KILL_AT="$kill_point" \
    "$program" >"$work/$name/out.log" 2>&1 &
  pid=$!
}

start_app hooked "$hooked/app/tolvar"
started=$SECONDS
status=0
timeout 60 tail --pid="$pid" -f /dev/null || fail "the hooked app never reached $kill_point"
wait "$pid" || status=$?
pid=
[ "$status" = 70 ] || fail "the hooked app ended with $status, not at the kill point: $(cat "$work/hooked/out.log")"
# The release app gets twice the time the hooked one took to reach the point.
reach=$(((SECONDS - started) * 2 + 2))

start_app release "$app"
started=$SECONDS
shown=
for _ in $(seq 120); do
  kill -0 "$pid" 2>/dev/null || fail "the app ended during start-up: $(cat "$work/release/out.log")"
  # By window class: the page retitles the window as soon as it loads.
  for id in $(xwininfo -root -tree | awk '/: \("tolvar" "Tolvar"\)/ {print $1}'); do
    xwininfo -id "$id" | grep -q IsViewable && shown=$id
  done
  [ -n "$shown" ] && break
  sleep 0.5
done
[ -n "$shown" ] || fail "no window shown within 60 s: $(cat "$work/release/out.log")"
while ((SECONDS - started < reach)); do sleep 0.5; done
kill -0 "$pid" 2>/dev/null || fail "the app died after showing its window: $(cat "$work/release/out.log")"
/usr/bin/python3 - "$artifacts/release-smoke.png" <<'PY' || fail "the screenshot could not be taken"
import sys
import gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
root = Gdk.get_default_root_window()
shot = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
shot.savev(sys.argv[1], "png", [], [])
PY
[ -e "$work/release/ipc" ] && fail "the release app made the headless command folder"
if sockets=$(find "$work/release" -type s | grep .); then fail "the release app made a socket: $sockets"; fi
[ -e "$work/release/data/tolvar/tolvar.sqlite3" ] || fail "the release app made no store"

kill -TERM "$pid"
status=0
timeout 20 tail --pid="$pid" -f /dev/null || fail "the app did not end within 20 s of SIGTERM"
wait "$pid" || status=$?
pid=
[ "$status" = 0 ] || fail "the app ended with $status on SIGTERM: $(cat "$work/release/out.log")"
echo "release smoke test passed: window shown, no socket, no kill, clean exit (screenshot $artifacts/release-smoke.png)"
