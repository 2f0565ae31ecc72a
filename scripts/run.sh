#!/usr/bin/env bash
# Builds Sentinex and starts the headless agent in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j2
exec build/bin/sentinexd "$@"
