#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, then the same tests
# again under AddressSanitizer and UndefinedBehaviorSanitizer (the app too; the
# web view's own processes are not instrumented). Tests that need
# a display or a Secret Service get them from xvfb-run and dbus-run-session.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
jobs=$(nproc)

"$here/scripts/build.sh" "$here/build"
"$here/scripts/build.sh" "$here/build-asan" -DTOLVAR_SANITIZE=ON -DTOLVAR_BUILD_BENCH=OFF

export ASAN_OPTIONS=detect_leaks=0
run_suite() {
  xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$here/scripts/with-keyring.sh" \
    ctest --test-dir "$1" --output-on-failure -j "$jobs" "${@:2}"
}
run_suite "$here/build"
run_suite "$here/build-asan"
