#!/usr/bin/env bash
# Builds the agent and starts the headless agent in the foreground, forwarding
# at once (-start). Only what building and running it needs is installed (the
# core package list; no test, fuzzing, screenshot or benchmark tools). Its base
# folder is .run/ in the checkout: Settings/, Log/, Data/ and Dump/ are created
# there on first start, with the built-in defaults. Extra arguments go to
# sentinexd. Stop it with Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --list core
cmake -S . -B build-run -DCMAKE_BUILD_TYPE=Release -DSENTINEX_TESTS=OFF -DSENTINEX_BENCH=OFF \
    -DSENTINEX_GUI=OFF
cmake --build build-run -j2 --target sentinexd sentinexctl language_files

home="$PWD/.run"
mkdir -p "$home/Language" "$home/Settings"
cp build-run/bin/Language/*.txt "$home/Language/"
# Hidden.xml is written with the defaults at the first start; until then the
# port is the default one.
port=85
scheme=http
if [ -f "$home/Settings/Hidden.xml" ]; then
    found=$(sed -n 's:.*<HttpPort>\([0-9]*\)</HttpPort>.*:\1:p' "$home/Settings/Hidden.xml" | head -n 1)
    port=${found:-85}
    # <Intake><TlsCertificate> puts the port on HTTPS.
    grep -q '<TlsCertificate>[^<]' "$home/Settings/Hidden.xml" && scheme=https
fi
host=$(hostname -I 2>/dev/null | awk '{print $1}')
echo "Alarms are posted to $scheme://${host:-127.0.0.1}:$port/event/alarm.cgi"
echo "Configure it with: build-run/bin/sentinexctl --home $home target add --url http://VMS:PORT/ --login ID"
exec build-run/bin/sentinexd -start -home="$home" "$@"
