#!/usr/bin/env bash
# Builds Sentinex and starts the headless agent in the foreground, forwarding
# at once (-start). Its base folder is .run/ in the checkout: Settings/, Log/,
# Data/ and Dump/ are created there on first start, with the built-in defaults.
# Extra arguments go to sentinexd. Stop it with Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j2

home="$PWD/.run"
mkdir -p "$home/Language"
cp build/bin/Language/*.txt "$home/Language/"
exec build/bin/sentinexd -start -home="$home" "$@"
