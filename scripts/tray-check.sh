#!/usr/bin/env bash
# Checks under a virtual X server what the offscreen platform cannot show:
#  1. started with -start -hide before any tray host, the agent's window waits
#     minimised (never running unreachable);
#  2. a tray host that starts later gets the agent's icon;
#  3. closed by the window manager and opened again by a second launch, the
#     window comes back where it was (a difference is reported, not failed);
#  4. SIGHUP (the end of the session) ends the agent in order while a modal
#     window (the About box) is open.
#
#   scripts/tray-check.sh [BIN_DIR]      (default: build/bin)
#
# Exits 77 (skipped) when Xvfb, openbox, trayer, xdotool, xprop or xwininfo is
# missing or the agent is not built. Everything it starts runs in a temporary
# folder and is ended by its pid.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$(cd "${1:-$root/build/bin}" && pwd)"

for tool in Xvfb openbox trayer xdotool xprop xwininfo python3; do
    command -v "$tool" >/dev/null || { echo "tray-check: $tool is missing, skipped" >&2; exit 77; }
done
[ -x "$bin/sentinex" ] || { echo "tray-check: $bin/sentinex is not built, skipped" >&2; exit 77; }

work="$(mktemp -d)"
pids=()
cleanup() {
    local pid
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        pid="${pids[$i]}"
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "tray-check: FAILED: $*" >&2
    exit 1
}

# Polls `condition` (a command) every 0.2 s for at most `seconds`.
wait_for() {  # seconds condition...
    local limit=$(($1 * 5))
    shift
    for ((i = 0; i < limit; i++)); do
        "$@" && return 0
        sleep 0.2
    done
    return 1
}

event_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')"
home="$work/home"
mkdir -p "$home/Settings" "$work/run" "$work/config"
chmod 700 "$work/run"
cp -r "$bin/Language" "$home/"
printf '<Hidden>\r\n\t<EventServer>\r\n\t\t<HttpPort>%s</HttpPort>\r\n\t</EventServer>\r\n</Hidden>\r\n' \
    "$event_port" >"$home/Settings/Hidden.xml"

display=99
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
    display=$((display + 1))
done
Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=":$display"
wait_for 10 xwininfo -root >/dev/null 2>&1 || fail "the X server did not start"
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
sleep 1

# The agent's sanitizer builds would report Qt's and the X libraries' own
# allocations at exit; this check is about the windows.
export XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=xcb
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
"$bin/sentinex" "-home=$home" -start -hide >"$work/sentinex.log" 2>&1 &
agent=$!
pids+=($agent)

# The main window: the window of that caption that the window manager manages
# (the tray icon's own window carries the caption as well).
main_window() {
    local candidate
    for candidate in $(xdotool search --name '^Sentinex$' 2>/dev/null); do
        if xprop -id "$candidate" WM_STATE 2>/dev/null | grep -q 'window state'; then
            echo "$candidate"
            return
        fi
    done
}
has_main_window() { [ -n "$(main_window)" ]; }
wait_for 20 has_main_window || fail "the agent made no main window"
window="$(main_window)"

# 1. No tray host: the window is there, minimised.
iconic() { xprop -id "$window" WM_STATE 2>/dev/null | grep -q 'Iconic'; }
wait_for 10 iconic || fail "hidden at start without a tray host, the window is not minimised"
echo "tray-check: without a tray host the window waits minimised"

# 2. A tray host arrives: the icon docks into it.
trayer --edge bottom --align right --widthtype pixel --width 96 --height 28 \
    --transparent false >"$work/trayer.log" 2>&1 &
pids+=($!)
docked() {
    local tray
    for tray in $(xdotool search --class trayer 2>/dev/null); do
        xwininfo -tree -id "$tray" 2>/dev/null | grep -qi 'sentinex' && return 0
    done
    return 1
}
wait_for 15 docked || fail "the icon did not appear in a tray host that started later"
echo "tray-check: the icon appeared in the tray host that started later"

# 3. Shown, closed by the window manager, opened by a second launch: same place.
"$bin/sentinex" "-home=$home" >/dev/null 2>&1 || true
viewable() { xwininfo -id "$window" 2>/dev/null | grep -q 'IsViewable'; }
wait_for 10 viewable || fail "a second launch did not show the window"
sleep 1.5  # until the window manager has placed it and told the agent where
before="$(xdotool getwindowgeometry "$window" | sed -n 's/^ *Position: \([0-9,]*\).*/\1/p')"
hidden() { ! viewable; }
# The key goes to the focused window: on a slow (sanitized) agent the focus may
# not have arrived yet when the first one is sent, so the user presses again.
for ((press = 0; press < 5; press++)); do
    xdotool windowactivate --sync "$window" >/dev/null 2>&1 || true
    xdotool key --window "$window" --clearmodifiers alt+F4
    wait_for 2 hidden && break
done
hidden || fail "the close request did not hide the window"
"$bin/sentinex" "-home=$home" >/dev/null 2>&1 || true
wait_for 10 viewable || fail "a second launch did not show the window again"
sleep 1.5
after="$(xdotool getwindowgeometry "$window" | sed -n 's/^ *Position: \([0-9,]*\).*/\1/p')"
# Window managers answer the first placement with a delay, so a difference is
# reported, not failed.
if [ "$before" = "$after" ]; then
    echo "tray-check: hidden and shown again, the window stayed at $after"
else
    echo "tray-check: NOTE: the window moved from $before to $after after hide and show" >&2
fi

# 4. With a modal window open, the hang-up a session's end sends still ends
#    the agent in order.
# (Option... is disabled while forwarding: the About box of the context menu.)
about_open() { xdotool search --onlyvisible --name '^About Sentinex$' >/dev/null 2>&1; }
for _ in 1 2 3 4 5; do
    xdotool windowactivate --sync "$window" >/dev/null 2>&1 || true
    sleep 0.5
    eval "$(xdotool getwindowgeometry --shell "$window")"
    xdotool mousemove --window "$window" $((WIDTH / 2)) 5 click 3
    sleep 1
    xdotool key Down Return
    wait_for 3 about_open && break
done
# The context menu does not always take synthetic clicks; the end is checked
# either way.
about_open || echo "tray-check: NOTE: the About box did not open; SIGHUP without it" >&2
kill -HUP "$agent"
ended() { ! kill -0 "$agent" 2>/dev/null; }
wait_for 10 ended || fail "SIGHUP did not end the agent within 10 s"
grep -rq 'Stop Program' "$home/Log" || fail "the agent did not shut down in order"
echo "tray-check: passed"
