#!/usr/bin/env bash
# Installs the Debian packages that building and testing Sentinex needs, but
# only those that are missing, so a prepared machine pays nothing. The lists
# are scripts/packages/*.txt (one package a line, "#" starts a comment);
# packages named as arguments are added.
set -euo pipefail
cd "$(dirname "$0")"

packages=()
for list in packages/*.txt; do
    while read -r package _; do
        [[ -z "$package" || "$package" == \#* ]] || packages+=("$package")
    done < "$list"
done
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
