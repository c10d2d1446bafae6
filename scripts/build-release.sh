#!/usr/bin/env bash
# Configures and builds the tree of the app a person runs: Release, without
# test hooks, without tests or benchmarks. build-release.sh [DIR].
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
exec "$here/scripts/build.sh" "${1:-$here/build-release}" -DCMAKE_BUILD_TYPE=Release -DTOLVAR_TEST_HOOKS=OFF \
  -DTOLVAR_BUILD_TESTS=OFF -DTOLVAR_BUILD_BENCH=OFF
