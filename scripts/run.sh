#!/usr/bin/env bash
# Builds Tolvar and starts it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh" "$here/build"
if [ -x "$here/build/app/tolvar" ]; then
  exec "$here/build/app/tolvar" "$@"
fi
data="${XDG_DATA_HOME:-$HOME/.local/share}/tolvar"
mkdir -p "$data"
exec "$here/build/tools/tolvar-core" store open "$data"
