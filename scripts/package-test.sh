#!/usr/bin/env bash
# Installs the sentinex package built by scripts/package.sh on this machine,
# checks the unit with systemd-analyze, starts the installed sentinexd on a
# temporary base folder and a free port, configures it with the installed
# sentinexctl (a target on a local fake event server, mappings from CSV),
# posts an alarm, checks the answer and the delivery, checks that a remove
# keeps the service's enablement and a purge drops it, and purges the package
# again. Everything it started or installed is removed, also on failure.
set -euo pipefail
cd "$(dirname "$0")/.."

deb=$(ls build-package/sentinex_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { echo "no package: run scripts/package.sh first" >&2; exit 1; }
if dpkg-query -W -f='${Status}' sentinex 2>/dev/null | grep -q 'install ok installed'; then
    echo "sentinex is installed already; the test would remove it" >&2
    exit 1
fi

work=$(mktemp -d)
user_existed=0
getent passwd sentinex >/dev/null && user_existed=1
pids=()
# The link "systemctl enable sentinexd" makes; the test makes it by hand, as
# this machine need not run systemd.
wants_dir=/etc/systemd/system/multi-user.target.wants
wants_link=$wants_dir/sentinexd.service
made_wants_dir=0
made_wants_link=0
cleanup() {
    local status=$?
    if [ "$status" != 0 ]; then
        echo "== package test failed; the agent's stderr:" >&2
        cat "$work/agent.err" >&2 2>/dev/null || true
    fi
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    done
    dpkg --purge sentinex >/dev/null 2>&1 || true
    if [ "$made_wants_link" = 1 ]; then
        rm -f "$wants_link"
    fi
    if [ "$made_wants_dir" = 1 ]; then
        rmdir "$wants_dir" 2>/dev/null || true
    fi
    if [ "$user_existed" = 0 ] && getent passwd sentinex >/dev/null; then
        userdel sentinex 2>/dev/null || true
        getent group sentinex >/dev/null && groupdel sentinex 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# A free loopback port, as the kernel hands them out.
free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits (at most 15 s) until `$1` succeeds.
wait_for() {
    for _ in $(seq 1 150); do
        if eval "$1"; then return 0; fi
        sleep 0.1
    done
    echo "timed out waiting for: $1" >&2
    return 1
}

echo "== install $deb"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "./$deb" >/dev/null
getent passwd sentinex >/dev/null
test -d /var/lib/sentinex && test -L /var/lib/sentinex/Language
sentinexd --version
sentinexctl --version

echo "== manual pages and completion"
# A dpkg told to leave manual pages out (path-exclude, as in slim images)
# installs none; the package must hold them all the same.
if grep -qs '^path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/*; then
    man_pages=$(dpkg-deb -c "$deb")
    for page in man8/sentinexd.8.gz man8/sentinexctl.8.gz; do
        grep -q " \./usr/share/man/$page\$" <<<"$man_pages" ||
            { echo "the package lacks /usr/share/man/$page" >&2; exit 1; }
    done
else
    for page in sentinexd sentinexctl; do
        text=$(zcat "/usr/share/man/man8/$page.8.gz")
        grep -qi "^\.TH $page 8 " <<<"$text" ||
            { echo "/usr/share/man/man8/$page.8.gz is not the manual page of $page" >&2; exit 1; }
    done
    if command -v man >/dev/null; then
        man -w sentinexd sentinexctl
    fi
fi
desktop_deb=$(ls build-package/sentinex-desktop_*.deb 2>/dev/null | head -n 1)
if [ -n "$desktop_deb" ]; then
    grep -q ' \./usr/share/man/man1/sentinex\.1\.gz$' <<<"$(dpkg-deb -c "$desktop_deb")" ||
        { echo "$desktop_deb lacks /usr/share/man/man1/sentinex.1.gz" >&2; exit 1; }
fi
# The installed completion registers itself and completes a subcommand.
bash --norc --noprofile -c '
    source /usr/share/bash-completion/completions/sentinexctl
    COMP_WORDS=(sentinexctl mapping imp) COMP_CWORD=2
    COMP_LINE="sentinexctl mapping imp" COMP_POINT=${#COMP_LINE}
    _sentinexctl
    [ "${COMPREPLY[*]}" = import ]' ||
    { echo "the installed completion does not complete sentinexctl" >&2; exit 1; }

echo "== systemd-analyze verify"
systemd-analyze verify /usr/lib/systemd/system/sentinexd.service
echo "== systemd-analyze security (offline)"
systemd-analyze security --offline=true --no-pager /usr/lib/systemd/system/sentinexd.service |
    tail -n 1

home="$work/home"
mkdir -p "$home/Settings" "$work/run"
chmod 0700 "$work/run"
ln -s /usr/share/sentinex/Language "$home/Language"
port=$(free_port)
printf '<Hidden>\n\t<EventServer>\n\t\t<HttpPort>%s</HttpPort>\n\t</EventServer>\n</Hidden>\n' \
    "$port" >"$home/Settings/Hidden.xml"

# The event server the target points at.
python3 tests/support/fake_event_server.py --record "$work/requests.jsonl" >"$work/server.out" &
pids+=($!)
wait_for '[ -s "$work/server.out" ]'
server_port=$(head -n 1 "$work/server.out")

export SENTINEX_HOME="$home" XDG_RUNTIME_DIR="$work/run"
sentinexd -start 2>"$work/agent.err" &
pids+=($!)
wait_for '(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null'

echo "== sentinexctl"
echo s3cret | sentinexctl target add --url "http://127.0.0.1:$server_port/" --login operator
sentinexctl target test 1
printf 'Address,Channel,DeviceKey\n192.168.0.21,2,CAM-1\n' >"$work/cameras.csv"
sentinexctl mapping import "$work/cameras.csv"
wait_for 'grep -aq "Settings reloaded: mappings 0 -> 1 rows" "$home"/Log/*/sentinexd.log'

echo "== alarm"
answer=$(curl -s -m 10 --data-binary \
    '[{"Address":"192.168.0.21","Channel":"2","Status":"1","EventTime":"2026-12-13 09:05:00"}]' \
    "http://127.0.0.1:$port/event/alarm.cgi")
echo "$answer"
grep -q '<Code>200</Code>' <<<"$answer"
wait_for 'grep -q "send-vca" "$work/requests.jsonl"'
grep -q 'CAM-1' "$work/requests.jsonl"
sentinexctl status

echo "== remove keeps the service enabled, purge disables it"
if [ ! -d "$wants_dir" ]; then
    mkdir -p "$wants_dir"
    made_wants_dir=1
fi
if [ ! -L "$wants_link" ]; then
    ln -s /usr/lib/systemd/system/sentinexd.service "$wants_link"
    made_wants_link=1
fi
dpkg -r sentinex >/dev/null
[ -L "$wants_link" ] ||
    { echo "removing the package deleted $wants_link: the service was disabled" >&2; exit 1; }
dpkg --purge sentinex >/dev/null
if [ -L "$wants_link" ]; then
    echo "purging the package left $wants_link: the service is still enabled" >&2
    exit 1
fi
[ ! -e /var/lib/sentinex ] || { echo "purging the package left /var/lib/sentinex" >&2; exit 1; }
echo "== package test passed"
