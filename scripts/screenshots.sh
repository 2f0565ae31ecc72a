#!/usr/bin/env bash
# Takes the README's screenshots of the desktop agent: sentinex runs under a
# virtual X server (with a window manager and a notification-area host where
# installed) and forwards alarms to the fake event server of the tests; the
# main window is shot while it forwards (at its starting size, then widened),
# with a delivering, a failing and a never-run target, then each page of the
# option dialog, then the Korean window and a Korean message box.
#
#   scripts/screenshots.sh [BIN_DIR] [OUT_DIR]    (defaults: build/bin, docs)
#
# Needs: Xvfb, xdotool, xwd (x11-apps), convert (imagemagick), python3, curl.
# Optional: openbox (window frames with the captions), trayer (tray host).
# Everything it starts runs in a temporary folder and is ended by its pid.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$(cd "${1:-$root/build/bin}" && pwd)"
out="${2:-$root/docs}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

for tool in Xvfb xdotool xwd convert python3 curl; do
    command -v "$tool" >/dev/null || { echo "screenshots: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
[ -x "$bin/sentinex" ] || { echo "screenshots: $bin/sentinex is not built" >&2; exit 1; }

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

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# The fake event server: logins, events and logouts answered as a VMS would.
python3 "$root/tests/support/fake_event_server.py" --record "$work/requests.jsonl" >"$work/fake.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
    [ -s "$work/fake.out" ] && break
    sleep 0.1
done
vms_port="$(head -n1 "$work/fake.out")"
[[ "$vms_port" =~ ^[0-9]+$ ]] || { echo "screenshots: the fake event server did not start" >&2; exit 1; }
refused_port="$(free_port)"  # nothing listens there: that target shows error code 4
event_port="$(free_port)"

# The agent's base folder: language files, event port, two targets, two mappings.
home="$work/home"
mkdir -p "$home/Settings" "$work/run" "$work/config"
chmod 700 "$work/run"
cp -r "$bin/Language" "$home/"
printf '<Hidden>\r\n\t<EventServer>\r\n\t\t<HttpPort>%s</HttpPort>\r\n\t</EventServer>\r\n</Hidden>\r\n' \
    "$event_port" >"$home/Settings/Hidden.xml"
password="$(printf 's3cret\n' | "$bin/sentinex" -encrypt-password "-home=$home")"
q='&quot;'
target() {  # id url
    printf '{%sID%s:%s%s%s, %sTargetUrl%s:%s%s%s, %sTargetLoginID%s:%soperator%s, %sTargetPassword%s:%s%s%s, %sTargetAuthMethod%s:%s0%s, %sTargetUseSecureSession%s:%s0%s}' \
        "$q" "$q" "$q" "$1" "$q" "$q" "$q" "$q" "${2//\//\\/}" "$q" "$q" "$q" "$q" "$q" \
        "$q" "$q" "$q" "$password" "$q" "$q" "$q" "$q" "$q" "$q" "$q" "$q" "$q"
}
mapping() {  # id address channel key
    printf '{%sID%s:%s%s%s, %sAlarmDeviceAddress%s:%s%s%s, %sAlarmChannel%s:%s%s%s, %sDeviceKey%s:%s%s%s}' \
        "$q" "$q" "$q" "$1" "$q" "$q" "$q" "$q" "$2" "$q" "$q" "$q" "$q" "$3" "$q" "$q" "$q" "$q" "$4" "$q"
}
cat >"$home/Settings/AppSettings.xml" <<XML
<Settings>
	<Setting>
		<Category>0</Category>
		<Name>UILanguage</Name>
		<Value>English</Value>
	</Setting>
	<Setting>
		<Category>1</Category>
		<Name>AlarmEventPubItems</Name>
		<Value>[$(target 1 "http://127.0.0.1:$vms_port/"), $(target 2 "http://127.0.0.1:$refused_port/")]</Value>
	</Setting>
	<Setting>
		<Category>1</Category>
		<Name>AlarmMappingItems</Name>
		<Value>[$(mapping 1 192.168.0.21 1 CAM-1), $(mapping 2 192.168.0.21 2 CAM-2)]</Value>
	</Setting>
</Settings>
XML

# A display of its own, a window manager and a tray host when installed.
display=99
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
    display=$((display + 1))
done
Xvfb ":$display" -screen 0 1600x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=":$display"
for _ in $(seq 50); do
    xdpyinfo >/dev/null 2>&1 && break
    [ -e "/tmp/.X11-unix/X$display" ] && break
    sleep 0.1
done
sleep 0.5
if command -v openbox >/dev/null; then
    openbox >"$work/openbox.log" 2>&1 &
    pids+=($!)
fi
if command -v trayer >/dev/null; then
    trayer --edge bottom --align right --widthtype pixel --width 96 --height 28 \
        --transparent false --tint 0x303030 >"$work/trayer.log" 2>&1 &
    pids+=($!)
fi
sleep 1

export XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=xcb
"$bin/sentinex" "-home=$home" -start >"$work/sentinex.log" 2>&1 &
agent=$!
pids+=($agent)

window="$(timeout 20 xdotool search --sync --onlyvisible --name '^Sentinex$' | head -n1)"
[ -n "$window" ] || { echo "screenshots: the main window did not appear" >&2; exit 1; }

# Clicks a point given in the window's template units (width x height units).
click_units() {  # window template-width template-height x y
    local geometry w h
    geometry="$(xdotool getwindowgeometry --shell "$1")"
    w="$(sed -n 's/^WIDTH=//p' <<<"$geometry")"
    h="$(sed -n 's/^HEIGHT=//p' <<<"$geometry")"
    xdotool mousemove --window "$1" $(($4 * w / $2)) $(($5 * h / $3)) click 1
    sleep 0.7
}
shoot() {  # window file
    xdotool windowactivate --sync "$1" 2>/dev/null || true
    sleep 0.5
    local frame="$1"
    # The window manager's frame carries the caption.
    local parent
    parent="$(xwininfo -children -id "$1" 2>/dev/null | sed -n 's/^ *Parent window id: \(0x[0-9a-f]*\).*/\1/p')"
    if command -v openbox >/dev/null && [ -n "$parent" ] && [ "$parent" != "$(xwininfo -root | sed -n 's/.*Window id: \(0x[0-9a-f]*\).*/\1/p')" ]; then
        frame="$parent"
    fi
    xwd -silent -id "$frame" | convert xwd:- "$2"
    echo "screenshots: $2"
}

# Alarms for both cameras, a few times: target 1 delivers (0), target 2 fails (4).
for _ in 1 2 3; do
    curl -s -o /dev/null -X POST --data \
        '[{"Address":"192.168.0.21","Channel":"1","Status":"1","EventTime":"2026-12-13 09:05:00"},{"Address":"192.168.0.21","Channel":"2","Status":"1","EventTime":"2026-12-13 09:05:01"}]' \
        "http://127.0.0.1:$event_port/event/alarm.cgi"
    sleep 0.5
done
sleep 2.5
# A third target added now (sentinexctl, the agent reloads): it has had no
# alarm yet and shows "Never run" beside the delivering and the failing one.
never_port="$(free_port)"
printf 's3cret\n' | XDG_RUNTIME_DIR="$work/run" "$bin/sentinexctl" --home "$home" target add \
    --url "http://127.0.0.1:$never_port/" --login operator --auth basic >"$work/sentinexctl.log" 2>&1 ||
    { echo "screenshots: sentinexctl could not add the third target" >&2; exit 1; }
sleep 2
shoot "$window" "$out/main-window.png"

# The window widened: the list grows with it and shows its last columns too.
# Then back to the starting size, where the clicks below are measured.
eval "$(xdotool getwindowgeometry --shell "$window")"
start_width="$WIDTH" start_height="$HEIGHT"
xdotool windowsize --sync "$window" 1440 440 2>/dev/null || xdotool windowsize "$window" 1440 440
sleep 1.2
shoot "$window" "$out/main-window-status-columns.png"
xdotool windowsize --sync "$window" "$start_width" "$start_height" 2>/dev/null ||
    xdotool windowsize "$window" "$start_width" "$start_height"
sleep 0.7

# Stop, then the option dialog and its pages.
click_units "$window" 519 298 487 284
shoot "$window" "$out/main-window-stopped.png"
click_units "$window" 519 298 32 284
options="$(timeout 10 xdotool search --sync --onlyvisible --name '^Option$' | head -n1 || true)"
[ -n "$options" ] || { echo "screenshots: the option dialog did not appear" >&2; exit 1; }
shoot "$options" "$out/option-general.png"
click_units "$options" 638 328 123 14
shoot "$options" "$out/option-alarm-event.png"
click_units "$options" 638 328 204 14
shoot "$options" "$out/option-alarm-mapping.png"
click_units "$options" 638 328 606 314

# An orderly end, as SIGTERM gives it.
kill -TERM "$agent"
wait "$agent" || true

# The Korean window, forwarding again with the same targets.
sed -i 's|<Value>English</Value>|<Value>Korean</Value>|' "$home/Settings/AppSettings.xml"
"$bin/sentinex" "-home=$home" -start >"$work/sentinex-korean.log" 2>&1 &
agent=$!
pids+=($agent)
window="$(timeout 20 xdotool search --sync --onlyvisible --name '^Sentinex$' | head -n1)"
[ -n "$window" ] || { echo "screenshots: the Korean main window did not appear" >&2; exit 1; }
curl -s -o /dev/null -X POST --data \
    '[{"Address":"192.168.0.21","Channel":"1","Status":"1","EventTime":"2026-12-13 09:06:00"}]' \
    "http://127.0.0.1:$event_port/event/alarm.cgi"
sleep 2.5
shoot "$window" "$out/main-window-korean.png"
kill -TERM "$agent"
wait "$agent" || true

# The Korean interface with a message box (the option dialog refusing an empty
# Url), drawn by the window tests on the offscreen platform.
if [ -x "$bin/sentinex_ui_tests" ]; then
    SENTINEX_SCREENSHOT_DIR="$out" QT_QPA_PLATFORM=offscreen "$bin/sentinex_ui_tests" \
        --gtest_filter='MainWindowTest.KoreanMessageBoxIsKoreanThroughout' >"$work/korean.log" 2>&1 ||
        { echo "screenshots: the Korean message box test failed" >&2; exit 1; }
    echo "screenshots: $out/korean-message-box.png"
fi
