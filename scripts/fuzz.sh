#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer)
# in build-fuzz/ and runs each of them for a while on a copy of its seed corpus.
#
#   scripts/fuzz.sh [seconds] [target...]
#
# seconds: run time of each target (default 20); targets: names without the
# "_fuzz" suffix (default: every fuzz/*_fuzz.cpp). FUZZ_JOBS (default 1) runs
# that many targets at once. Fails when any target finds a crash, a leak, a
# timeout or runs out of memory; the input that did it is kept in
# build-fuzz/artifacts/ and the end of the target's output is printed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
jobs=${FUZZ_JOBS:-1}
# Per-input limits: a single input taking longer, or the process growing
# beyond this, counts as a finding.
input_timeout=10
rss_limit_mb=2048

if [[ ! "$seconds" =~ ^[0-9]+$ || "$seconds" -eq 0 ]]; then
    echo "usage: $0 [seconds] [target...]" >&2
    exit 2
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for source in fuzz/*_fuzz.cpp; do
        name=$(basename "$source" .cpp)
        targets+=("${name%_fuzz}")
    done
fi

scripts/install-deps.sh

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DSENTINEX_FUZZ=ON \
    -DSENTINEX_GUI=OFF -DSENTINEX_TESTS=OFF -DSENTINEX_BENCH=OFF -DSENTINEX_WERROR=ON >/dev/null
cmake --build build-fuzz -j2 --target fuzzers

artifacts=$PWD/build-fuzz/artifacts
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Runs one target; its output goes to $work/<target>.log.
run_target() {
    local target=$1
    local program=build-fuzz/bin/${target}_fuzz
    local corpus=$work/$target
    if [ ! -x "$program" ]; then
        echo "no fuzz program for '$target'" >"$work/$target.log"
        return 1
    fi
    mkdir -p "$corpus"
    cp -r "fuzz/corpus/$target/." "$corpus/" 2>/dev/null || true
    "$program" -max_total_time="$seconds" -timeout="$input_timeout" \
        -rss_limit_mb="$rss_limit_mb" -print_final_stats=1 \
        -artifact_prefix="$artifacts/$target-" "$corpus" >"$work/$target.log" 2>&1
}

# "<runs> runs, cov <edges>, ft <features>, corpus <inputs>" from a log.
summary() {
    local log=$1
    local runs cov
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' "$log" | tail -1)
    echo "${runs:-?} runs, ${cov:-no coverage line}"
}

failed=()
report() {
    local target=$1 status=$2
    if [ "$status" -eq 0 ]; then
        echo "fuzz $target: ok ($(summary "$work/$target.log"))"
    else
        echo "fuzz $target: FAILED (exit $status)"
        tail -n 60 "$work/$target.log"
        failed+=("$target")
    fi
}

running=()
for target in "${targets[@]}"; do
    run_target "$target" &
    running+=("$!:$target")
    if [ ${#running[@]} -ge "$jobs" ]; then
        entry=${running[0]}
        running=("${running[@]:1}")
        status=0
        wait "${entry%%:*}" || status=$?
        report "${entry#*:}" "$status"
    fi
done
for entry in "${running[@]}"; do
    status=0
    wait "${entry%%:*}" || status=$?
    report "${entry#*:}" "$status"
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzzing found faults in: ${failed[*]} (inputs in $artifacts)" >&2
    exit 1
fi
echo "fuzzing: ${#targets[@]} targets ran ${seconds}s each without findings"
