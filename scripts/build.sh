#!/usr/bin/env bash
# Configures and builds one build tree: build.sh [DIR] [extra cmake args…].
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$here/build}
shift || true
cmake -S "$here" -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir"
