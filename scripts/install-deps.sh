#!/usr/bin/env bash
# Installs the Debian packages that building and testing Sentinex needs, but
# only those that are missing, so a prepared machine pays nothing.
set -euo pipefail

packages=(
    g++ cmake make pkg-config
    libssl-dev libjsoncpp-dev libxml2-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    curl openssl python3 locales nginx-light
)
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
