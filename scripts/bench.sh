#!/usr/bin/env bash
# Builds Sentinex (release) and runs its benchmarks, each printing its figures:
#   bench_intake      requests per second, p50/p99 and CPU time per 1,000
#                     requests of POST /event/alarm.cgi, one request per
#                     connection (ab -c 32 and -c 50), sentinexd against nginx
#                     answering a body of the same size in rounds side by side,
#                     the medians of the rounds' ratios, the agent's threads
#                     under load, and keep-alive figures (wrk)
#   bench_end_to_end  alarm answer to event post at a local event server, p50/p99
#   bench_memory      resident size and threads of sentinexd, idle and after
#                     each batch of 20,000 alarms
#   bench_settings_memory  peak resident growth of loading settings files of
#                     several shapes (1 MiB nested, 50 MiB flat) into the store
#   bench_durable_intake  requests per second of the intake in the durable
#                     delivery mode against the memory mode, same run, and
#                     their ratio
# bench_intake starts nginx itself, as the current user, with a configuration,
# pid file and logs in a temporary folder, and ends it by its pid.
# Takes about four minutes; nothing else should load the machine meanwhile.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DSENTINEX_WERROR=ON
cmake --build build -j2 --target sentinexd bench_intake bench_end_to_end bench_memory \
    bench_settings_memory bench_durable_intake

build/bin/bench_intake "${INTAKE_SECONDS:-6}" "${INTAKE_ROUNDS:-7}"
echo
build/bin/bench_end_to_end "${END_TO_END_ALARMS:-500}"
echo
build/bin/bench_memory "${MEMORY_ALARMS:-20000}" "${MEMORY_BATCHES:-2}"
echo
build/bin/bench_settings_memory "${SETTINGS_MIB:-50}"
echo
build/bin/bench_durable_intake "${INTAKE_SECONDS:-10}" "${INTAKE_CLIENTS:-50}" "${INTAKE_ROUNDS:-2}"
