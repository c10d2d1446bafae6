#!/usr/bin/env bash
# The smoke test of the app a person runs, the tree built without test hooks:
#   smoke-release.sh RELEASE_TREE HOOKED_TREE ARTIFACT_DIR
# Run it inside xvfb-run, dbus-run-session and scripts/with-keyring.sh. The
# release tree is installed into a fresh prefix and run from there with no
# engine variable, so it must find its own engine. The tool imports the tiny
# chat model into a fresh data folder and records the terms as accepted;
# the app shows its window (a screenshot
# lands in ARTIFACT_DIR), "Hello" typed into the window gets a reply that the
# tool reads back from the store, and on SIGTERM the app ends with status 0
# and its engine child with it. The hook variables change nothing in it. The
# hooked tree's app, given the same kill point, dies there: that shows the
# point is one start-up really passes.
set -euo pipefail
release=$1 hooked=$2 artifacts=$3
source_dir=$(cd "$(dirname "$0")/.." && pwd)
kill_point=startup::run::before_note_app_start
fail() {
  echo "release smoke test FAILED: $*" >&2
  exit 1
}
[ -x "$release/app/tolvar" ] || fail "no app at $release/app/tolvar"
[ -x "$hooked/app/tolvar" ] || fail "no hooked app at $hooked/app/tolvar"
[ -n "${DISPLAY:-}" ] || fail "no display: run under xvfb-run"
command -v xdotool >/dev/null || fail "xdotool is not installed (scripts/install-deps.sh)"
mkdir -p "$artifacts"

work=$(mktemp -d)
pid= engines=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  [ -n "$engines" ] && kill -KILL $engines 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

prefix=$work/prefix
cmake --install "$release" --prefix "$prefix" >"$work/install.log" 2>&1 || fail "the install failed: $(cat "$work/install.log")"
app=$prefix/bin/tolvar tool=$prefix/bin/tolvar-core
for f in bin/tolvar bin/tolvar-core lib/tolvar/tolvar-reader lib/tolvar/engine/tolvar-engine; do
  [ -x "$prefix/$f" ] || fail "the install has no program $f"
done
for f in lib/tolvar/libtolvar_formats.so lib/tolvar/engine/src/main.js lib/tolvar/engine/node_modules/node-llama-cpp/package.json \
  lib/tolvar/engine/vision/tolvar-vision.node share/applications/tolvar.desktop share/icons/hicolor/scalable/apps/tolvar.svg; do
  [ -f "$prefix/$f" ] || fail "the install has no $f"
done
# The installed tool reads a picture's words in the installed reader, with no variable set.
convert -size 600x120 xc:white -fill black -font DejaVu-Sans -pointsize 40 -annotate +20+80 'Installed reader' \
  "$work/words.png" || fail "could not make the picture of words"
read_words=$("$tool" ocr picture "$work/words.png" 2>&1) ||
  fail "the installed tool read no words: $read_words"
case $read_words in *"Installed reader"*) ;; *) fail "the installed tool read other words: $read_words" ;; esac
grep -qx "Exec=\"$app\"" "$prefix/share/applications/tolvar.desktop" ||
  fail "the desktop entry does not start $app: $(cat "$prefix/share/applications/tolvar.desktop")"

hook_names='TOLVAR_(TEST_|KILL_AT|FAIL_AT|PAUSE_|GATE_|STARTUP_TIMING|ENGINE_SCRIPT)'
if found=$(strings "$app" "$tool" | grep -E "$hook_names"); then
  fail "hook variable names in the release binaries: $found"
fi
if found=$(grep -rlE "$hook_names" "$prefix/lib/tolvar/engine/tolvar-engine" "$prefix/lib/tolvar/engine/src"); then
  fail "hook variable names in the installed engine: $found"
fi

# One app's own fresh folders with the hook variables set and no engine
# variable: `env "${folders[@]}" PROGRAM` runs a program on them.
use_folders() {
  mkdir -p "$work/$1"
  folders=(-u TOLVAR_LLAMA_SERVER -u TOLVAR_NATIVE_LIB_DIR HOME="$work/$1/home" XDG_DATA_HOME="$work/$1/data"
    XDG_CONFIG_HOME="$work/$1/config" XDG_CACHE_HOME="$work/$1/cache" TOLVAR_TEST_IPC_DIR="$work/$1/ipc"
    TOLVAR_KILL_AT="$kill_point")
}
start_app() {
  use_folders "$1"
  env "${folders[@]}" "$2" >"$work/$1/out.log" 2>&1 &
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

# The tiny chat model, imported by the release tool before the app starts.
node "$source_dir/tools/tiny-model/make-tiny-model.mjs" --kind chat --out "$work/tiny.gguf" >/dev/null ||
  fail "the tiny model could not be made"
data=$work/release/data/tolvar
use_folders release
env "${folders[@]}" "$tool" models import "$data" "$work/tiny.gguf" >"$work/import.json" ||
  fail "the tool could not import the model: $(cat "$work/import.json")"
# A person who has accepted the terms and finished the first run: the window
# opens on the chat, which is what this test types into.
env "${folders[@]}" "$tool" settings apply "$data" '{"termsAccepted":"1.1.0","onboardingDone":true}' >"$work/settings.json" ||
  fail "the tool could not record the accepted terms: $(cat "$work/settings.json")"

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
[ -e "$work/release/ipc" ] && fail "the release app made the headless command folder"
if sockets=$(find "$work/release" -type s | grep .); then fail "the release app made a socket: $sockets"; fi
[ -e "$data/tolvar.sqlite3" ] || fail "the release app made no store"

# The stored messages as "role<TAB>finish<TAB>content length" lines.
messages() {
  env "${folders[@]}" "$tool" sql "$data" "SELECT role, finish, length(content) FROM message ORDER BY n" |
    python3 -c 'import json, sys; [print("\t".join("" if c is None else str(c) for c in r)) for r in json.load(sys.stdin)]'
}
# "Hello" and Enter in the window; typed again (the field emptied first) while
# the page is still coming up and nothing was sent.
sent=
for _ in $(seq 20); do
  xdotool windowfocus --sync "$shown" key --clearmodifiers ctrl+a BackSpace type --delay 15 Hello
  xdotool key Return
  for _ in $(seq 10); do
    if messages | grep -q '^user'; then sent=1; break; fi
    sleep 0.3
  done
  [ -n "$sent" ] && break
done
[ -n "$sent" ] || fail "nothing was sent from the window: $(cat "$work/release/out.log")"
# The reply streams into the store; the tool reads it back while it grows.
engine_running=
replied=
for _ in $(seq 180); do
  if seen=$(pgrep -f "$prefix/lib/tolvar/engine/src/main.js"); then
    engine_running=1 engines=$seen
  fi
  line=$(messages | grep '^assistant' | tail -1) || true
  if [ -n "$line" ] && [ "$(cut -f3 <<<"$line")" -gt 0 ]; then
    replied=1
    break
  fi
  [ "$(cut -f2 <<<"$line")" = error ] && break
  sleep 0.5
done
[ -n "$replied" ] || fail "no reply was stored within 90 s: $(messages) $(cat "$work/release/out.log")"
[ -n "$engine_running" ] || fail "no engine child of the installed app was seen"
/usr/bin/python3 - "$artifacts/release-smoke.png" <<'PY' || fail "the screenshot could not be taken"
import sys
import gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
root = Gdk.get_default_root_window()
shot = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
shot.savev(sys.argv[1], "png", [], [])
PY

kill -TERM "$pid"
status=0
timeout 20 tail --pid="$pid" -f /dev/null || fail "the app did not end within 20 s of SIGTERM"
wait "$pid" || status=$?
pid=
[ "$status" = 0 ] || fail "the app ended with $status on SIGTERM: $(cat "$work/release/out.log")"
for _ in $(seq 50); do
  pgrep -f "$prefix/lib/tolvar/engine/" >/dev/null || break
  sleep 0.2
done
if left=$(pgrep -af "$prefix/lib/tolvar/engine/"); then fail "the engine child outlived the app: $left"; fi
# A reply cut by the quit is kept as far as it came; none ended in an error.
line=$(messages | grep '^assistant' | tail -1)
finish=$(cut -f2 <<<"$line") length=$(cut -f3 <<<"$line")
case "$finish" in
  stop | length | cancelled) ;;
  *) fail "the stored reply ended with \"$finish\": $(messages) $(cat "$work/release/out.log")" ;;
esac
[ "$length" -gt 0 ] || fail "the stored reply is empty"
echo "release smoke test passed in $SECONDS s: installed, window shown, \"Hello\" answered ($length characters," \
  "$finish), no socket, no kill, clean exit, no engine left (screenshot $artifacts/release-smoke.png)"
