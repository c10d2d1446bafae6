#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, then the same tests
# again under AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer
# (the app too; the web view's own processes are not instrumented), then the
# smoke test of the release build, the app a person runs. Tests that need a
# display or a Secret Service get them from xvfb-run and dbus-run-session.
# With CI set, a test whose prerequisite is missing fails, and a run that
# skipped any test fails.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
jobs=$(nproc)

"$here/scripts/build.sh" "$here/build"
"$here/scripts/build.sh" "$here/build-asan" -DTOLVAR_SANITIZE=ON -DTOLVAR_BUILD_BENCH=OFF
"$here/scripts/build-release.sh" "$here/build-release"

in_session() {
  xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$here/scripts/with-keyring.sh" "$@"
}
run_suite() {
  local tree=$1 log="$1/Testing/summary.log" status=0 skipped
  mkdir -p "$tree/Testing"
  # A test that fails is run once more; a second failure fails the run.
  in_session ctest --test-dir "$tree" --output-on-failure --repeat until-pass:2 -j "$jobs" 2>&1 | tee "$log" || status=$?
  skipped=$(grep -c '(Skipped)$' "$log" || true)
  echo "$(basename "$tree"): $skipped skipped"
  if [ -n "${CI:-}" ] && [ "$skipped" != 0 ]; then
    echo "tests were skipped; CI runs every test" >&2
    status=1
  fi
  return "$status"
}
run_suite "$here/build"
# Leaks of our own fail the run; the suppressions name only the libraries'.
(
  # Fatal signals go to the app's own crash handler, which its tests check.
  # GTK's accessibility bridge keeps D-Bus messages for the whole session,
  # and with the fast unwinder their stacks end in GLib, past suppressing.
  export NO_AT_BRIDGE=1
  export ASAN_OPTIONS=detect_leaks=1:handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0 LSAN_OPTIONS="suppressions=$here/tests/lsan.supp:print_suppressions=0"
  run_suite "$here/build-asan"
)
in_session "$here/scripts/smoke-release.sh" "$here/build-release" "$here/build" "$here/build/test-artifacts"
