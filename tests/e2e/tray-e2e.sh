#!/usr/bin/env bash
# tray-e2e.sh PENDRA WAIT-FOR-WINDOW-MANAGER WAIT-FOR-TRAY
#
# The real Pendra window with the tray turned on, on an X server of its own with a window
# manager and a system tray (trayer): closing the window hides it and the program goes on; a
# second start brings it back; SIGTERM ends it in order. Then without a tray: the same
# setting leaves the close box as it is (the program ends). Every step waits for the state it
# needs with a generous deadline; only the processes started here are ended, by their id.
# Skips (77) where a tool is missing.
set -euo pipefail
pendra="$1"; wait_for_wm="$2"; wait_for_tray="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
for tool in Xvfb xauth xdotool openbox trayer; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
. "$here/x-server.sh"

work="$(mktemp -d -t pendra-tray-XXXXXX)"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    stop_x_server
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "$1"; echo "--- pendra:"; cat "$work/pendra.out" 2>/dev/null || true; exit 1; }
wait_until() {
    local seconds="$1" deadline
    shift
    deadline=$((SECONDS + seconds))
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.1
    done
}
window_shown() { xdotool search --onlyvisible --name '^Pendra V1\.03$' > /dev/null 2>&1; }
window_hidden() { ! window_shown; }
running() { kill -0 "$1" 2>/dev/null; }
ended() { ! running "$1"; }
close_window() {
    local w
    w="$(xdotool search --onlyvisible --name '^Pendra V1\.03$' | head -n 1)"
    xdotool windowactivate --sync "$w" key --clearmodifiers Escape
}

export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run" DBUS_SESSION_BUS_ADDRESS=
mkdir -p "$HOME/myData" "$XDG_CONFIG_HOME/pendra" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
printf '[desktop]\ntray=true\n' > "$XDG_CONFIG_HOME/pendra/window.conf"

start_x_server 1000x560x24 "$work/x" || exit 1
openbox > "$work/openbox.out" 2>&1 &
pids+=("$!")
"$wait_for_wm" 30 || fail "openbox did not take over the display"
trayer --edge top --align right --widthtype pixel --width 120 --height 24 > "$work/trayer.out" 2>&1 &
trayer_pid=$!
pids+=("$trayer_pid")
"$wait_for_tray" 30 || fail "trayer did not start: $(cat "$work/trayer.out")"

"$pendra" > "$work/pendra.out" 2>&1 &
pendra_pid=$!
pids+=("$pendra_pid")
wait_until 60 window_shown || fail "the window did not show"
close_window
wait_until 30 window_hidden || fail "the window did not go to the tray"
sleep_check_deadline=$((SECONDS + 2))
while [ $SECONDS -lt $sleep_check_deadline ]; do running "$pendra_pid" || fail "closing the window ended the program"; sleep 0.2; done
echo "closed to the tray; the program runs on"
"$pendra" > "$work/second.out" 2>&1 || fail "the second start failed: $(cat "$work/second.out")"
wait_until 30 window_shown || fail "the second start did not bring the window back"
echo "a second start brought it back"
kill -TERM "$pendra_pid"
wait_until 30 ended "$pendra_pid" || fail "SIGTERM did not end the program"
status=0; wait "$pendra_pid" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
echo "SIGTERM ended it in order"

# Without a tray the setting does nothing: the close box ends the program.
kill "$trayer_pid"; wait "$trayer_pid" 2>/dev/null || true
"$pendra" > "$work/pendra.out" 2>&1 &
pendra_pid=$!
pids+=("$pendra_pid")
wait_until 60 window_shown || fail "the window did not show without a tray"
close_window
wait_until 30 ended "$pendra_pid" || fail "without a tray the close box did not end the program"
echo "without a tray the close box ends the program"
