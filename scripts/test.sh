#!/usr/bin/env bash
# Builds Sentinex and runs every test: once in a release build with warnings as
# errors, once under AddressSanitizer and UndefinedBehaviorSanitizer, then the
# threaded suites under ThreadSanitizer, then a short run of every fuzz
# target, and finally the Debian packages: built, installed, run and purged.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# Prints how long a step took, so that the CI budget stays visible.
timed() {
    local name=$1 start=$SECONDS
    shift
    "$@"
    echo "== $name took $((SECONDS - start)) s"
}

run_suite() {
    local folder=$1 type=$2
    shift 2
    cmake -S . -B "$folder" -DCMAKE_BUILD_TYPE="$type" -DSENTINEX_WERROR=ON "$@"
    cmake --build "$folder" -j2
    (cd "$folder" && ctest --output-on-failure -j2 --timeout 600 ${CTEST_ARGS:-})
}

# The suites whose components run threads of their own (servers, pools,
# publishers, the logger) or start the agent itself.
threaded_suites='^(AgentReload|HttpServer|HttpServerTls|ServerTlsContext|SimpleThreadPool|MessagePublisher|AlarmEventPublisher|DeliveryTest|DeliveryCounters|EventSpool|StatusPages|AlarmMapper|Logger|ProcessLogger|Thread|Sentinexd|EventServer|AgentController|MirelEventSender|MyHttp|SecureSock|HttpTarget|IntakeAuth|IntakeAccess|IntakeSecurity)'

timed release run_suite build Release
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    timed sanitize run_suite build-sanitize Sanitize
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan-suppressions.txt" CTEST_ARGS="-R $threaded_suites" \
    timed tsan run_suite build-tsan Tsan -DSENTINEX_GUI=OFF -DSENTINEX_BENCH=OFF
timed fuzz env FUZZ_JOBS=2 scripts/fuzz.sh 20
timed completion scripts/completion-check.sh
timed package scripts/package.sh
timed package-test scripts/package-test.sh
