#!/usr/bin/env bash
# Builds the app a person runs (Release, no test hooks, in build-release; the
# tests use build and build-asan), installs it into install/ of this checkout
# (bin/, lib/tolvar/engine/, share/) and starts it from there.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh" --app
"$here/scripts/build-release.sh" "$here/build-release"
cmake --install "$here/build-release" --prefix "$here/install" >/dev/null
exec "$here/install/bin/tolvar" "$@"
