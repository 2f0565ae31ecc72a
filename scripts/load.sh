#!/usr/bin/env bash
# Builds Sentinex and runs the load and fault tests (tests/load/): 50 clients
# for 30 s and 2,000 idle connections (over HTTP and over HTTPS), each way an event server can fail, and the
# intake under slow, idle and 5,000 concurrent senders with its time limits,
# and the durable delivery mode through a 60 s outage, 20 SIGKILLs and a 5,000
# burst, and one good target beside 50 event servers that never answer or
# trickle, four 1 MiB reports mapped to 100 cameras each, and 8 minutes of
# alarms to two failing targets against the day log's cap. They run one
# at a time (about 13 min) and load both cores, so the ordinary
# test run (scripts/test.sh, ctest -j2) skips them. With "sanitize" as the
# argument they run in the AddressSanitizer build instead of the release one.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
folder=build type=Release
if [ "${1:-}" = sanitize ]; then
    folder=build-sanitize type=Sanitize
    export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
fi
cmake -S . -B "$folder" -DCMAKE_BUILD_TYPE="$type" -DSENTINEX_WERROR=ON
cmake --build "$folder" -j2 --target sentinex_tests sentinexd
SENTINEX_LOAD_TESTS=1 "$folder/bin/sentinex_tests" --gtest_filter='*/AgentLoadTest.*:*/LoadFaultTest.*:IntakeLoadTest.*:DurableLoadTest.*:IsolationLoadTest.*:*/FanOutLoadTest.*:LogSoakLoadTest.*'
