#!/usr/bin/env bash
# Mutation runs of every reader of outside bytes: builds the libFuzzer
# programs of tests/fuzz with clang in their own tree, writes their seeds
# (real files of each kind and every input a run has found, kept in
# tests/fuzz/found/) and runs each program on them, three at a time, under
# the address and undefined-behaviour sanitizers, each input bounded in
# memory and the picture decoders' in CPU time. Then runs the engine's
# picture header check through its own mutation loop. A finding is kept in
# build-fuzz/findings/TARGET/ and makes the script fail. The programs are
# every file of tests/fuzz/targets.
#
# Two kinds of run:
#   scripts/fuzz.sh [SECONDS_PER_TARGET]   random, for as long as a person
#       likes (default 180 s a program); the corpora grow in build-fuzz/corpus/
#       from run to run. What it finds is mended and joins tests/fuzz/found/.
#   scripts/fuzz.sh --fixed                the verdict CI gives on a commit
#       (scripts/test.sh): each program starts from a fresh corpus of its
#       seeds, then mutates a fixed number of inputs from a fixed seed, so one
#       commit gives the same inputs, and the same verdict, on every run.
#   scripts/fuzz.sh --build-only
#   FUZZ_TREE=DIR FUZZ_TARGETS="wav zip" FUZZ_BUILD_JOBS=N scripts/fuzz.sh 60
set -euo pipefail

build_only= fixed=
if [[ ${1:-} == --build-only ]]; then
    build_only=1
    shift
elif [[ ${1:-} == --fixed ]]; then
    fixed=1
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
# The fixed run's inputs per program, its seeds' and the mutations' (about
# four seconds of each beside nine others on a loaded machine), and the one
# seed of its mutations.
declare -A fixed_runs=([picture_header]=200000 [gguf]=100000 [wav]=100000 [zip]=200000 [restore]=50000
                       [sync_page]=60000 [local_api_head]=250000 [chat_import]=16000
                       [picture_decode]=8000 [engine_picture_decode]=20000)
fixed_seed=1

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# Wall time bounds no input: a loaded machine would fail honest ones by
# chance. The picture decoders hold each input to a second of CPU
# themselves (tests/fuzz/cpu_bound.h); -timeout only ends a run that hangs.
run() {
    local name=$1 corpus=$tree/corpus/$1 findings=$tree/findings/$1 how same
    if [[ -n $fixed ]]; then
        corpus=$tree/fixed-corpus/$name
        rm -rf "$corpus"
        # The same inputs every time: the corpus folder read once (-reload=0,
        # not again on a timer), and the mutations led by coverage alone. The
        # values a program compares, which the random run traces into its
        # mutations, hold addresses and a process's own names (its pid in a
        # scratch file's), and with them two runs from one seed tried other
        # inputs; so do the addresses of a randomised layout.
        how=(-runs="${fixed_runs[$name]:?no fixed_runs for $name}" -seed="$fixed_seed" -reload=0 -use_cmp=0)
        # The stack starts below the environment and the arguments, and a
        # program's paths hang on its addresses: the same environment and
        # arguments wherever the tree is, paths relative to it.
        same=(env -i PATH=/usr/bin:/bin "ASAN_OPTIONS=$ASAN_OPTIONS" "UBSAN_OPTIONS=$UBSAN_OPTIONS" setarch "$(uname -m)" -R)
    else
        how=(-max_total_time="$seconds")
        same=()
    fi
    mkdir -p "$corpus" "$findings"
    cp -n "$tree/seeds/$name/"* "$corpus/" 2>/dev/null || true
    (cd "$tree" && "${same[@]}" "./fuzz_$name" "${corpus#"$tree/"}" "${how[@]}" -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=60 \
        -max_len="${max_len[$name]:?no max_len for $name}" -artifact_prefix="${findings#"$tree/"}/" -print_final_stats=1) >"$tree/$name.log" 2>&1
}

declare -A pid_of
failed=()
# The engine's check of a picture's header, in node, beside the programs.
node_pid=
if [[ -z ${FUZZ_TARGETS:-} ]]; then
    how=$seconds seed=${FUZZ_SEED:-$RANDOM}
    [[ -n $fixed ]] && how=runs=200000 seed=$fixed_seed
    FUZZ_SEED=$seed node "$here/tests/fuzz/engine_picture.mjs" "$how" "$tree/seeds/picture_header" "$tree/findings/engine_picture" \
        >"$tree/engine_picture.log" 2>&1 &
    node_pid=$!
fi
for name in $targets; do
    while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
    run "$name" &
    pid_of[$name]=$!
done
for name in $targets; do
    if wait "${pid_of[$name]}"; then status=ok; else status=FOUND; failed+=("$name"); fi
    # A run that stops on a finding prints its figures twice.
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$tree/$name.log" | tail -1 | grep -o '[0-9]*$' || echo 0)
    corpus=$tree/corpus/$name
    [[ -n $fixed ]] && corpus=$tree/fixed-corpus/$name
    printf '%-22s %-6s %s inputs, corpus %s\n' "$name" "$status" "$runs" "$(ls "$corpus" | wc -l)"
done

if [[ -n $node_pid ]]; then
    if wait "$node_pid"; then status=ok; else status=FOUND; failed+=(engine_picture); fi
    printf '%-22s %-6s %s\n' engine_picture "$status" "$(tail -1 "$tree/engine_picture.log")"
fi

if ((${#failed[@]})); then
    echo "findings in: ${failed[*]} (inputs in $tree/findings/, logs in $tree/*.log)" >&2
    exit 1
fi
