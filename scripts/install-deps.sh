#!/usr/bin/env bash
# Installs the Debian packages that building and testing Sentinex needs, but
# only those that are missing, so a prepared machine pays nothing. The lists
# are scripts/packages/*.txt (one package a line, "#" starts a comment).
# "--list NAME" (repeatable) takes only scripts/packages/NAME.txt instead of
# every list; other arguments name packages to add.
set -euo pipefail
cd "$(dirname "$0")"

lists=()
extra=()
while [ $# -gt 0 ]; do
    case "$1" in
        --list) lists+=("packages/$2.txt"); shift 2 ;;
        *) extra+=("$1"); shift ;;
    esac
done
[ ${#lists[@]} -gt 0 ] || lists=(packages/*.txt)

packages=()
for list in "${lists[@]}"; do
    while read -r package _; do
        [[ -z "$package" || "$package" == \#* ]] || packages+=("$package")
    done < "$list"
done
packages+=(${extra[@]+"${extra[@]}"})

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
