#!/usr/bin/env bash
# Builds the app a person runs (Release, no test hooks, in build-release; the
# tests use build and build-asan) and starts it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/build-release.sh" "$here/build-release"
exec "$here/build-release/app/tolvar" "$@"
