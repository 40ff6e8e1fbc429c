#!/usr/bin/env bash
# gui-e2e.sh PENDRA VEL-SIM OUTDIR WAIT-FOR-WINDOW-MANAGER
#
# The real Pendra window on an X server of its own with two simulated collectors:
# "Synchronize all" is pressed from the keyboard, the "finished" box answered, the output
# files checked, and a screenshot saved. Every step waits for the state it needs (window
# manager running, window shown and active, collectors connected, box open or gone) with a
# generous deadline. Only the processes started here are ended, by their process id.
# Skips (77) where no X server can be started.
set -euo pipefail
pendra="$1"; velsim="$2"; outdir="$3"; wait_for_wm="$4"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
for tool in Xvfb xauth xdotool xwd convert openbox; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
. "$here/x-server.sh"

work="$(mktemp -d -t pendra-gui-XXXXXX)"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    stop_x_server
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "$1"; echo "--- pendra:"; cat "$work/pendra.out" 2>/dev/null || true; exit 1; }

# Polls COMMAND until it succeeds, for at most SECONDS.
wait_until() {
    local seconds="$1" deadline
    shift
    deadline=$((SECONDS + seconds))
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.1
    done
}

export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run"
unset DBUS_SESSION_BUS_ADDRESS
mkdir -p "$HOME/myData" "$XDG_CONFIG_HOME/pendra" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
map="$XDG_CONFIG_HOME/pendra/ports.map"

printf 'normal 0 60CB21C9 4006381333931\nnormal 1 60CB21D4 96385074\n' > "$work/usb.txt"
printf 'app 37 60CB8A01 81 9783161484100\nnormal 49 60CB8C00 NOTE 7\n' > "$work/bt.txt"
"$velsim" --identity QVBAA1B2C3 --version V1.0025 --records "$work/usb.txt" --map "$map" --com 5 \
    --name "QuorVex VEL USB collector" > "$work/sim1.out" &
pids+=("$!")
"$velsim" --identity QVGB456789 --version V12.035 --records "$work/bt.txt" --map "$map" --com 7 \
    --name "Bluetooth serial port" > "$work/sim2.out" &
pids+=("$!")
# A simulator prints its device path once its line is in the map.
wait_until 30 test -s "$work/sim1.out" -a -s "$work/sim2.out" || fail "the simulators did not start"

start_x_server 1000x560x24 "$work/x" || exit 1
openbox > "$work/openbox.out" 2>&1 &   # a window manager, so focus follows activation
pids+=("$!")
"$wait_for_wm" 30 || fail "openbox did not take over the display: $(cat "$work/openbox.out")"

# Qt and X keep caches for the life of the process: no leak check for the window program.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
"$pendra" > "$work/pendra.out" 2>&1 &
app=$!
pids+=("$app")
win=$(timeout 60 xdotool search --sync --onlyvisible --name "^Pendra V1.03$" | head -1) || true
[ -n "$win" ] || fail "no window"
# Both collectors connected: their settings files appear.
connected() { [ -f "$XDG_CONFIG_HOME/pendra/QVBAA1B2C3.vel" ] && [ -f "$XDG_CONFIG_HOME/pendra/QVGB456789.vel" ]; }
wait_until 60 connected || fail "the collectors did not connect"
xdotool windowmove --sync "$win" 12 30 2>/dev/null || true
xdotool windowactivate --sync "$win"
# A click puts the keyboard focus into the log pane (the right half of the window); from
# there Tab goes to "Synchronize selected", then "Synchronize all".
eval "$(xdotool getwindowgeometry --shell "$win")"
xdotool mousemove --window "$win" $((WIDTH * 3 / 4)) $((HEIGHT * 2 / 5)) click 1
xdotool key Tab Tab space
box=$(timeout 60 xdotool search --sync --onlyvisible --name "^Pendra$" | head -1) || true
[ -n "$box" ] || fail "no finished box"
# The screenshot once the box has drawn its contents (a new window starts black).
box_drawn() {
    local WIDTH HEIGHT X Y WINDOW SCREEN
    eval "$(xdotool getwindowgeometry --shell "$box")"
    xwd -root -silent |
        convert xwd:- -crop "$((WIDTH / 2))x$((HEIGHT / 2))+$((X + WIDTH / 4))+$((Y + HEIGHT / 4))" \
            -format '%[fx:mean > 0.2]' info: | grep -qx 1
}
wait_until 5 box_drawn || true   # only the picture would suffer
xwd -root -silent | convert xwd:- "$outdir/gui-e2e-finished.png"
xdotool windowactivate --sync "$box"
xdotool key Return
box_gone() { ! xdotool search --onlyvisible --name "^Pendra$" >/dev/null 2>&1; }
wait_until 30 box_gone || fail "Return did not close the finished box"
xwd -root -silent | convert xwd:- "$outdir/gui-e2e.png"
xdotool windowactivate --sync "$win"
xdotool key Escape
app_gone() { ! kill -0 "$app" 2>/dev/null; }
wait_until 30 app_gone || fail "Esc did not close the window"
status=0
wait "$app" || status=$?
[ "$status" = 0 ] || fail "Pendra ended with status $status"

files=$(find "$HOME/myData" -type f | sort)
expected_usb=$'4006381333931\r\n96385074\r\n'
expected_bt=$'9783161484100;1\r\nNOTE 7\r\n'
usb=$(find "$HOME/myData" -name 'QVBAA1B2C3_*.txt')
bt=$(find "$HOME/myData" -name 'QVGB456789_*.txt')
[ -n "$usb" ] && [ -n "$bt" ] || { echo "output files missing: $files"; exit 1; }
[ "$(cat "$usb"; printf x)" = "${expected_usb}x" ] || { echo "wrong USB output:"; cat -A "$usb"; exit 1; }
[ "$(cat "$bt"; printf x)" = "${expected_bt}x" ] || { echo "wrong Bluetooth output:"; cat -A "$bt"; exit 1; }
echo "GUI end to end: passed; screenshots in $outdir"
