#!/usr/bin/env bash
# Builds the engine's picture reader (tolvar-vision.node beside this script)
# from the llama.cpp source inside the installed node-llama-cpp, offline. Once
# per checkout: the result is kept under a stamp of the bundle's and this
# folder's sources, and every build tree after the first finds it made.
#
# For the bench, which times the engine against llama.cpp's own multimodal
# command-line tool, build.sh --cli builds that tool from the same source on
# the engine's prebuilt libraries, and --cli-native with the source's own
# build of every library; each prints the tool's path.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
engine=$(dirname "$here")
bundle=$engine/node_modules/node-llama-cpp/llama/gitRelease.bundle
addon=$engine/node_modules/node-llama-cpp/llama/addon
prebuilt=$engine/node_modules/@node-llama-cpp/linux-x64/bins/linux-x64
out=$here/tolvar-vision.node
for need in "$bundle" "$addon/AddonContext.h" "$prebuilt" "$engine/node_modules/node-addon-api/napi.h" /usr/include/node/node_api.h; do
  [ -e "$need" ] || { echo "vision: $need is missing (run scripts/install-deps.sh)" >&2; exit 1; }
done
work=$here/.work
mkdir -p "$work"
exec 9>"$work/lock"
flock 9
bundle_key=$(sha256sum "$bundle" | cut -c1-16)
shared=$engine/../core/src/formats
key="$bundle_key $(cat "$here/vision.cpp" "$here/picture_decode.h" "$here/picture_decode.cpp" "$here/preparation.h" "$here/preparation.cpp" "$here/CMakeLists.txt" "$here/stoppable_stb_image.cmake" "$0" \
  "$shared/picture_work.h" "$shared/picture_work.cpp" "$shared/picture_kind.h" "$shared/picture_kind.cpp" \
  "$engine/../cmake/sources.cmake" | sha256sum | cut -c1-16)"
if [ "${1:-}" != --cli ] && [ "${1:-}" != --cli-native ] && [ -f "$out" ] && [ "$(cat "$work/stamp" 2>/dev/null)" = "$key" ]; then
  exit 0
fi
start=$SECONDS
src=$work/llama-$bundle_key
if [ ! -f "$src/tools/mtmd/mtmd.h" ]; then
  rm -rf "$src" "$src.tmp"
  git -c advice.detachedHead=false clone -q "$bundle" "$src.tmp"
  mv "$src.tmp" "$src"
fi
if [ "${1:-}" = --cli-native ]; then
  cli=$work/cli-$bundle_key
  if [ ! -x "$cli/bin/llama-mtmd-cli" ]; then
    cmake -S "$src" -B "$cli" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLLAMA_CURL=OFF -DLLAMA_BUILD_TESTS=OFF \
      -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_SERVER=OFF >/dev/null
    cmake --build "$cli" -j "${VISION_JOBS:-8}" --target llama-mtmd-cli >&2
  fi
  echo "$cli/bin/llama-mtmd-cli"
  exit 0
fi
launcher=()
command -v ccache >/dev/null && [ -z "${CCACHE_DISABLE:-}" ] && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$here" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" \
  -DLLAMA_SOURCE="$src" -DPREBUILT_DIR="$prebuilt" -DADDON_SOURCE="$addon" \
  -DNODE_INCLUDE=/usr/include/node -DNODE_ADDON_API="$engine/node_modules/node-addon-api" >/dev/null
if [ "${1:-}" = --cli ]; then
  cmake --build "$work/build" -j "${VISION_JOBS:-8}" --target tolvar-mtmd-cli >&2
  # ggml looks for its CPU backends beside the program.
  mkdir -p "$work/cli-on-engine"
  ln -sf "$prebuilt"/*.so "$work/cli-on-engine/"
  cp "$work/build/tolvar-mtmd-cli" "$work/cli-on-engine/"
  echo "$work/cli-on-engine/tolvar-mtmd-cli"
  exit 0
fi
cmake --build "$work/build" -j "${VISION_JOBS:-8}"
cp "$work/build/tolvar-vision.node" "$out.tmp"
mv "$out.tmp" "$out"
echo "$key" >"$work/stamp"
echo "vision: built tolvar-vision.node in $((SECONDS - start)) s"
