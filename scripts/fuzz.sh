#!/usr/bin/env bash
# Mutation runs of every reader of outside bytes: builds the libFuzzer
# programs of tests/fuzz with clang in their own tree, writes their seed
# corpora and runs each for SECONDS_PER_TARGET (default 180), three at a
# time, under the address and undefined-behaviour sanitizers, each input
# bounded in memory and time. Then runs the engine's picture header check
# through its own mutation loop. A finding is kept in
# build-fuzz/findings/TARGET/ and makes the script fail. The programs are
# every file of tests/fuzz/targets; scripts/test.sh runs each for a few
# seconds, so none stops building or running unseen.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET]
#   scripts/fuzz.sh --build-only
#   FUZZ_TREE=DIR FUZZ_TARGETS="wav zip" FUZZ_BUILD_JOBS=N scripts/fuzz.sh 60
set -euo pipefail

build_only=
if [[ ${1:-} == --build-only ]]; then
    build_only=1
    shift
fi
seconds=${1:-180}
here=$(cd "$(dirname "$0")/.." && pwd)
tree=${FUZZ_TREE:-$here/build-fuzz}
jobs=${FUZZ_JOBS:-3}
build_jobs=${FUZZ_BUILD_JOBS:-$jobs}
all_targets=$(cd "$here/tests/fuzz/targets" && ls *.cpp | sed 's/\.cpp$//')
targets=${FUZZ_TARGETS:-$all_targets}

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$here/tests/fuzz" -B "$tree" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 "${launcher[@]}" >/dev/null
cmake --build "$tree" -j "$build_jobs"
[[ -n $build_only ]] && exit 0

rm -rf "$tree/seeds"
python3 "$here/tests/fuzz/make_seeds.py" "$tree/seeds"
"$tree/seed_frames" "$tree/seeds/sync_page"

# The largest input each reader is given: several times its seeds, under
# the bounds the readers themselves apply to far larger files. The picture
# decoders take their seeds whole (a picture of many scans among them). A
# recording is given megabytes: the shapes whose decode grew past its bytes
# (many channels at a high rate) need more than a handful of frames.
declare -A max_len=([picture_header]=65536 [gguf]=65536 [wav]=4194304 [zip]=65536 [restore]=131072
                    [sync_page]=65536 [local_api_head]=20000 [chat_import]=65536
                    [picture_decode]=262144 [engine_picture_decode]=262144)
# The time each input may take: a decoder given a picture within every
# bound has no reason to spend more than a second on it.
declare -A timeout=([picture_decode]=1 [engine_picture_decode]=1)

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

run() {
    local name=$1 corpus=$tree/corpus/$1 findings=$tree/findings/$1
    mkdir -p "$corpus" "$findings"
    cp -n "$tree/seeds/$name/"* "$corpus/" 2>/dev/null || true
    "$tree/fuzz_$name" "$corpus" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=1024 \
        -timeout="${timeout[$name]:-10}" -max_len="${max_len[$name]:?no max_len for $name}" -artifact_prefix="$findings/" -print_final_stats=1 >"$tree/$name.log" 2>&1
}

declare -A pid_of
failed=()
for name in $targets; do
    while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
    run "$name" &
    pid_of[$name]=$!
done
for name in $targets; do
    if wait "${pid_of[$name]}"; then status=ok; else status=FOUND; failed+=("$name"); fi
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$tree/$name.log" | grep -o '[0-9]*$' || echo 0)
    printf '%-22s %-6s %s inputs, corpus %s\n' "$name" "$status" "$runs" "$(ls "$tree/corpus/$name" | wc -l)"
done

# The engine's check of a picture's header, in node.
if [[ -z ${FUZZ_TARGETS:-} ]]; then
    if node "$here/tests/fuzz/engine_picture.mjs" "$seconds" "$tree/seeds/picture_header" "$tree/findings/engine_picture"; then
        echo "engine_picture         ok"
    else
        echo "engine_picture         FOUND"; failed+=(engine_picture)
    fi
fi

if ((${#failed[@]})); then
    echo "findings in: ${failed[*]} (inputs in $tree/findings/, logs in $tree/*.log)" >&2
    exit 1
fi
