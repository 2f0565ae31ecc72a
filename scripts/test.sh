#!/usr/bin/env bash
# Builds Sentinex and runs every test: once in a release build with warnings as
# errors, once under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

run_suite() {
    local folder=$1 type=$2
    cmake -S . -B "$folder" -DCMAKE_BUILD_TYPE="$type" -DSENTINEX_WERROR=ON
    cmake --build "$folder" -j2
    (cd "$folder" && ctest --output-on-failure -j2 --timeout 600)
}

run_suite build Release
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_suite build-sanitize Sanitize
