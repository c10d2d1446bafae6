#!/usr/bin/env bash
# Builds everything and runs every test once: the page walks (tests/ui) and
# the JavaScript tests in the normal build, every other test program under
# AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer (the app
# too; the web view's own processes are not instrumented), then the smoke
# test of the release build, the app a person runs; and, beside the suites,
# every fuzz program of tests/fuzz for its fixed run. The walks drive the page
# far more than our own memory handling, which the command and app tests
# reach under the sanitizers; running both sets in both trees took more than
# 40 % of a run. Tests that need a display or a Secret Service get them from
# xvfb-run and dbus-run-session.
# With CI set, a test whose prerequisite is missing fails, and a run that
# skipped any test fails.
#
# Each phase prints its wall time ("phase NAME: N s"), each suite the number
# of tests it ran, its slowest tests and any test that passed only on its
# retry; the phase lines are repeated at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
phases=()
phase() {
  local name=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  phases+=("phase $name: $((SECONDS - start)) s$([ "$status" = 0 ] || echo " (failed)")")
  echo "${phases[-1]}"
  return "$status"
}
summary() {
  echo "== phase times (${jobs} cores)"
  printf '%s\n' "${phases[@]}"
}
trap summary EXIT

# CI steps through nothing: line tables are enough for its stacks.
debug_info=()
[ -n "${CI:-}" ] && debug_info=(-DTOLVAR_DEBUG_INFO=lines)

phase install "$here/scripts/install-deps.sh" --except tests/at_rest/reader
# The at-rest tests' reader compiles its own SQLite on one core for minutes on
# a fresh machine; only the suites need it, so it builds beside the C++.
reader_log=$(mktemp)
"$here/scripts/install-deps.sh" --only tests/at_rest/reader >"$reader_log" 2>&1 &
reader=$!
# The benchmarks are measuring tools, not tests: the run compiles them here,
# in the cheapest tree (about half a minute of CPU on 8 cores), so a bench
# that stops compiling fails the run, and runs none of them.
# The engine decode's Stop test times its stops here, in a tree without the
# sanitizers' allocator, and runs under the sanitizers again below.
phase build "$here/scripts/build.sh" "$here/build" "-DTOLVAR_TEST_AREAS=ui;engine_decode" -DTOLVAR_TEST_AREAS_LEFT_OUT= \
  -DTOLVAR_BUILD_BENCH=ON -DTOLVAR_SHARED_LIBS=ON "${debug_info[@]}"

# Builds beside the walks run at the lowest priority, in a session of their
# own: every test runs in a session of its own (scripts/test-session.sh), and
# where the kernel groups each session's processes (its autogroups), each
# session gets a fair share of a core whatever the nice value of its
# processes, so a build at nice 19 in this script's session slowed every walk
# beside it by about a third. A session of its own, at nice 19 too, leaves
# the cores to the tests.
lowest() {
  setsid -w bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null || true; exec nice -n 19 "$@"' lowest "$@"
}

# The fuzz programs (scripts/fuzz.sh, in their own clang tree): every one is
# built and given its fixed run (its seeds, every input a run has found and
# a fixed count of mutations from a fixed seed), so none stops building or
# running unseen and one commit gets one verdict. The page walks that come
# next spend much of their time waiting on their web views, so the build
# runs beside them and the trees after, at the lowest priority; the runs
# come last, a program a core.
fuzz_log=$(mktemp)
FUZZ_BUILD_JOBS=$jobs lowest "$here/scripts/fuzz.sh" --build-only >"$fuzz_log" 2>&1 &
fuzz=$!
fuzz_done() {
  local status=0 started=$SECONDS
  wait "$fuzz" || status=$?
  cat "$fuzz_log"
  rm -f "$fuzz_log"
  echo "fuzz: the build ended $((SECONDS - started)) s after the suites"
  [ "$status" = 0 ] || return "$status"
  FUZZ_JOBS=$jobs "$here/scripts/fuzz.sh" --fixed
}

# The display never resets, as a desktop's does not while its session runs.
# A server that resets when its last client leaves drops every client that
# connected before it saw that one go: an app started right after another
# quit then found no display, when the server was slow to answer under load.
in_session() {
  xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" dbus-run-session -- "$here/scripts/with-keyring.sh" "$@"
}
run_suite() {
  local tree=$1 name log status=0 skipped total
  name=$(basename "$tree")
  log="$tree/Testing/summary.log"
  mkdir -p "$tree/Testing"
  in_session ctest --test-dir "$tree" --output-on-failure -j "$jobs" 2>&1 | tee "$log" || status=$?
  total=$(grep -oE 'tests failed out of [0-9]+' "$log" | grep -oE '[0-9]+$' || echo 0)
  # A test that fails is run once more; a second failure fails the run. One
  # that passes on its retry is named, so flakiness stays visible.
  if [ "$status" != 0 ] && [ -s "$tree/Testing/Temporary/LastTestsFailed.log" ]; then
    local failed
    failed=$(cut -d: -f2- "$tree/Testing/Temporary/LastTestsFailed.log")
    echo "$name: retrying $(echo "$failed" | wc -l) failed test(s)"
    status=0
    # The retry names every frame of a sanitizer's report (see asan_suite).
    ASAN_OPTIONS=${ASAN_OPTIONS:+${ASAN_OPTIONS//symbolize=0/symbolize=1}} \
      in_session ctest --test-dir "$tree" --output-on-failure --rerun-failed -j "$jobs" 2>&1 | tee "$log.retry" || status=$?
    if [ "$status" = 0 ]; then
      echo "$name: flaky (failed once, passed on retry): $(echo "$failed" | paste -sd' ')"
    else
      echo "$name: failed twice: $(cut -d: -f2- "$tree/Testing/Temporary/LastTestsFailed.log" | paste -sd' ')"
    fi
  else
    echo "$name: flaky (failed once, passed on retry): none"
  fi
  echo "$name: $total tests run"
  echo "$name: slowest tests"
  grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* sec$' "$log" |
    sed -E 's/^.*Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2 \1/' | sort -rn | head -15 | sed 's/^/  /'
  skipped=$(grep -c '(Skipped)$' "$log" || true)
  echo "$name: $skipped skipped"
  if [ -n "${CI:-}" ] && [ "$skipped" != 0 ]; then
    echo "tests were skipped; CI runs every test" >&2
    status=1
  fi
  return "$status"
}
suites_status=0
phase suite run_suite "$here/build" || suites_status=1
# The release and sanitizer trees build after the walks, not beside them:
# with the engine's test files spread among the walks no core is left idle,
# and trees built beside them only finished later.
phase build-release "$here/scripts/build-release.sh" "$here/build-release"
phase build-asan "$here/scripts/build.sh" "$here/build-asan" -DTOLVAR_SANITIZE=ON -DTOLVAR_BUILD_BENCH=OFF \
  -DTOLVAR_TEST_AREAS= -DTOLVAR_TEST_AREAS_LEFT_OUT=ui -DTOLVAR_SHARED_LIBS=ON "${debug_info[@]}"
reader_done() {
  local status=0
  wait "$reader" || status=$?
  cat "$reader_log"
  rm -f "$reader_log"
  return "$status"
}
phase install-reader reader_done
# Leaks of our own fail the run; the suppressions name only the libraries'.
asan_suite() (
  # Fatal signals go to the app's own crash handler, which its tests check.
  # The first round reports without symbols: the leak check of every process's
  # exit otherwise reads our libraries' line tables to match a suppression
  # (which names only a library), 4-7 % of the suite's CPU. The suppressions
  # still match by library, a report still fails its test, and a failed
  # test's retry prints its report with every frame named.
  export ASAN_OPTIONS=detect_leaks=1:handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:symbolize=0 LSAN_OPTIONS="suppressions=$here/tests/lsan.supp:print_suppressions=0"
  run_suite "$here/build-asan"
)
phase suite-asan asan_suite || suites_status=1
phase smoke in_session "$here/scripts/smoke-release.sh" "$here/build-release" "$here/build" "$here/build/test-artifacts" ||
  suites_status=1
phase fuzz fuzz_done || suites_status=1
exit "$suites_status"
