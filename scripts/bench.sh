#!/usr/bin/env bash
# Builds Sentinex (release) and runs its benchmarks, each printing its figures:
#   bench_intake      requests per second, p50/p99 and CPU time per 1,000
#                     requests of POST /event/alarm.cgi, one request per
#                     connection (ab -c 32 and -c 50), sentinexd against nginx
#                     answering a body of the same size in rounds side by side,
#                     the medians of the rounds' ratios, the agent's threads
#                     under load, and keep-alive figures (wrk)
#   bench_https_intake  the same over HTTPS (ab -c 32 and -c 50, a handshake
#                     per request): sentinexd with its intake on HTTPS
#                     against nginx with TLS on the same certificate and key,
#                     rate and CPU per request as ratios to nginx's (no target)
#   bench_end_to_end  alarm answer to event post at a local event server, p50/p99
#   bench_memory      resident size and threads of sentinexd, idle and after
#                     each batch of 20,000 alarms
#   bench_settings_memory  peak resident growth of loading settings files of
#                     several shapes (1 MiB nested, 50 MiB flat) into the store
#   bench_durable_intake  requests per second of the intake in the durable
#                     delivery mode against the memory mode, same run, and
#                     their ratio
# The intake benchmarks start nginx themselves, as the current user, with a
# configuration, pid file and logs in a temporary folder, and end it by its pid.
# Takes about seven minutes; nothing else should load the machine meanwhile.
#
#   scripts/bench.sh [NAME...]   runs only the benchmarks named (intake,
#                                https_intake, end_to_end, memory,
#                                settings_memory, durable_intake); none: all
# in a release build in build/ (BENCH_BUILD_DIR: another folder).
set -euo pipefail
cd "$(dirname "$0")/.."

all=(intake https_intake end_to_end memory settings_memory durable_intake)
chosen=("$@")
[ ${#chosen[@]} -gt 0 ] || chosen=("${all[@]}")
targets=(sentinexd)
for name in "${chosen[@]}"; do
    [[ " ${all[*]} " == *" $name "* ]] || { echo "unknown benchmark: $name (${all[*]})" >&2; exit 2; }
    targets+=("bench_$name")
done

scripts/install-deps.sh
build=${BENCH_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSENTINEX_WERROR=ON -DSENTINEX_BENCH=ON
cmake --build "$build" -j2 --target "${targets[@]}"

# Runs benchmark $1 with the remaining arguments when it was chosen.
run() {
    local name=$1
    shift
    [[ " ${chosen[*]} " == *" $name "* ]] || return 0
    "$build/bin/bench_$name" "$@"
    echo
}

run intake "${INTAKE_SECONDS:-6}" "${INTAKE_ROUNDS:-7}"
run https_intake "${INTAKE_SECONDS:-6}" "${INTAKE_ROUNDS:-7}"
run end_to_end "${END_TO_END_ALARMS:-500}"
run memory "${MEMORY_ALARMS:-20000}" "${MEMORY_BATCHES:-2}"
run settings_memory "${SETTINGS_MIB:-50}"
run durable_intake "${INTAKE_SECONDS:-10}" "${INTAKE_CLIENTS:-50}" "${INTAKE_ROUNDS:-2}"
