#!/usr/bin/env bash
# Checks the bash completion of sentinexctl (packaging/sentinexctl.bash-completion)
# without an interactive shell: it sources the file, splits command lines the
# way bash does for completion (at blanks, and at "=" and ":"), calls the
# completion function with COMP_WORDS, COMP_CWORD, COMP_LINE and COMP_POINT
# set, and compares the offered words with the expected ones. Needs only bash.
set -euo pipefail
cd "$(dirname "$0")/.."
completion="$PWD/packaging/sentinexctl.bash-completion"

# shellcheck source=../packaging/sentinexctl.bash-completion
source "$completion"
[[ "$(complete -p sentinexctl)" == "complete -F _sentinexctl sentinexctl" ]] ||
    { echo "sentinexctl is not registered with complete -F _sentinexctl" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/alpha" "$work/beta dir" "$work/data"
touch "$work/cameras.csv" "$work/notes.txt" "$work/data/more.CSV" "$work/data/readme.txt"
cd "$work"

failures=0

# Sets COMP_WORDS and COMP_CWORD for the line $1 with the cursor at its end,
# as bash does: words end at blanks, and "=" and ":" are words of their own.
split_line() {
    local line=$1 token piece tokens
    COMP_WORDS=()
    read -ra tokens <<<"$line"
    for token in "${tokens[@]+"${tokens[@]}"}"; do
        while [[ -n $token ]]; do
            if [[ $token =~ ^([=:]+) || $token =~ ^([^=:]+) ]]; then
                piece=${BASH_REMATCH[1]}
            else
                break
            fi
            COMP_WORDS+=("$piece")
            token=${token#"$piece"}
        done
    done
    if [[ $line == *[[:blank:]] ]]; then
        COMP_WORDS+=("")
    fi
    COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
    COMP_LINE=$line
    COMP_POINT=${#line}
}

# Completes the line $1 and compares the offered words, in any order, with
# the words of $2 ("|" between words, since folder names hold blanks).
expect() {
    local line=$1 want=$2 got
    split_line "$line"
    COMPREPLY=()
    # As in an interactive shell: no errexit inside the completion function.
    set +e
    _sentinexctl
    set -e
    got=$(printf '%s\n' "${COMPREPLY[@]+"${COMPREPLY[@]}"}" | sed '/^$/d' | sort | paste -sd '|' -)
    want=$(tr '|' '\n' <<<"$want" | sed '/^$/d' | sort | paste -sd '|' -)
    if [[ "$got" != "$want" ]]; then
        echo "FAIL: '$line' offered [$got], expected [$want]" >&2
        failures=$(( failures + 1 ))
    fi
}

# Commands and subcommands.
expect 'sentinexctl ' 'target|mapping|device|status|check|reload|encrypt-password'
expect 'sentinexctl ta' 'target'
expect 'sentinexctl re' 'reload'
expect 'sentinexctl target ' 'list|add|set|remove|test'
expect 'sentinexctl target s' 'set'
expect 'sentinexctl mapping ' 'list|add|remove|import|export'
expect 'sentinexctl mapping ex' 'export'
expect 'sentinexctl device ' 'list|add|set-password|remove'
expect 'sentinexctl de' 'device'
expect 'sentinexctl device add cam-1 --' '--description|--help'
expect 'sentinexctl device add cam-1 --description "lobby" ' ''
expect 'sentinexctl device remove ' ''

# Global options, and the command after them and their values.
expect 'sentinexctl --' '--home|--json|--verbose|--version|--help'
expect 'sentinexctl -' '--home|--json|-v|--verbose|--version|--help'
expect 'sentinexctl --home /srv/x ' 'target|mapping|device|status|check|reload|encrypt-password'
expect 'sentinexctl --home=/srv/x --json target ' 'list|add|set|remove|test'
expect 'sentinexctl -home=/srv/x -v mapping i' 'import'

# Folders for --home, in each of its forms; files are not offered.
expect 'sentinexctl --home ' 'alpha|beta dir|data'
expect 'sentinexctl --home a' 'alpha'
expect 'sentinexctl --home=' 'alpha|beta dir|data'
expect 'sentinexctl --home=b' 'beta dir'
expect 'sentinexctl -home=d' 'data'

# Options of each subcommand; those given are not offered again.
expect 'sentinexctl target add ' '--url|--login|--auth|--tls|--no-tls'
expect 'sentinexctl target add --' '--url|--login|--auth|--tls|--no-tls|--help'
expect 'sentinexctl target add --url http://10.0.0.5:8080/ --' '--login|--auth|--tls|--no-tls|--help'
expect 'sentinexctl target add --url=https://vms:443/ --tls --' '--login|--auth|--help'
expect 'sentinexctl target add --no-tls --auth basic ' '--url|--login'
expect 'sentinexctl target set ' ''
expect 'sentinexctl target set 3 ' '--url|--login|--auth|--tls|--no-tls|--password'
expect 'sentinexctl target set 3 --p' '--password'
expect 'sentinexctl mapping add --' '--address|--channel|--key|--help'
expect 'sentinexctl mapping add --address 192.168.0.21 --channel 2 ' '--key'
expect 'sentinexctl target list ' ''
expect 'sentinexctl target list --' '--help'
expect 'sentinexctl target remove ' ''
expect 'sentinexctl target test 1 ' ''
expect 'sentinexctl status ' ''
expect 'sentinexctl status --' '--help'

# Values of --auth, and free text where a value is typed.
expect 'sentinexctl target add --auth ' 'basic|digest|query'
expect 'sentinexctl target add --auth d' 'digest'
expect 'sentinexctl target add --auth=' 'basic|digest|query'
expect 'sentinexctl target add --auth=q' 'query'
expect 'sentinexctl target set 2 --auth b' 'basic'
expect 'sentinexctl target add --url ' ''
expect 'sentinexctl target add --login ' ''
expect 'sentinexctl mapping add --key ' ''

# CSV files (and folders to reach them) for mapping import; other files only
# when no CSV file matches.
expect 'sentinexctl mapping import ' 'cameras.csv|alpha|beta dir|data'
expect 'sentinexctl mapping import c' 'cameras.csv'
expect 'sentinexctl mapping import data/' 'data/more.CSV'
expect 'sentinexctl mapping import n' 'notes.txt'
expect 'sentinexctl mapping import cameras.csv ' ''

# A word with ":" in it: readline replaces only what follows the last ":".
mkdir -p "$work/site:a/Settings"
expect 'sentinexctl --home site:a/' 'a/Settings'

if (( failures > 0 )); then
    echo "completion check: $failures failed" >&2
    exit 1
fi
echo "completion check passed"
