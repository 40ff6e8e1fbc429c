#!/usr/bin/env bash
# pendra.exe under Wine on an X server of its own, run inside three with-sim-port.sh (the
# simulators on COM5, COM7 and COM9):
#  1. the window comes up with its title and connects the two registered collectors;
#  2. a click on "Synchronize all" synchronises both, byte for byte, and the finished box
#     appears;
#  3. a device-change arrival (sent as the system would) connects the third collector,
#     registered meanwhile;
#  4. both downloads are in the archive of the program's folder (pendra-sync.exe --history
#     reads it), and "Download history..." of the system menu opens its dialog;
#  5. Esc closes the window and the program ends in order.
# With PENDRA_SCREENSHOT set, the screen is saved there once the rows are shown, and with
# PENDRA_HISTORY_SCREENSHOT the history dialog.
#
#   gui-e2e.sh WINE PENDRA_EXE TEST_PORT_EXE WORK_FOLDER [PENDRA_SYNC_EXE]
set -euo pipefail
wine="$1" pendra="$2" testport="$3" work="$4" sync="${5:-}"
: "${WINEPREFIX:?gui-e2e.sh needs WINEPREFIX}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=../e2e/x-server.sh
. "$here/../e2e/x-server.sh"
# shellcheck source=wine-desktop.sh
. "$here/wine-desktop.sh"

fail() {
    echo "gui-e2e: $*" >&2
    [ -f "$work/pendra.log" ] && tail -20 "$work/pendra.log" >&2
    if [ -n "${pendra_pid:-}" ]; then
        kill -0 "$pendra_pid" 2>/dev/null && echo "gui-e2e: pendra.exe is running" >&2 || echo "gui-e2e: pendra.exe has ended" >&2
    fi
    echo "gui-e2e: windows on the display:" >&2
    xdotool search --name . 2>/dev/null | while read -r w; do echo "  $(xdotool getwindowname "$w" 2>/dev/null)" >&2; done
    ls "$app" >&2 || true
    exit 1
}

app="$work/app"
out="$WINEPREFIX/drive_c/pendra-gui"
rm -rf "$work" "$out"
mkdir -p "$app" "$out" "$WINEPREFIX/drive_c/myData"
# The program's own folder holds its settings: a copy of the program in a folder of its own.
cp "$pendra" "$app/pendra.exe"
: >"$app/portable.ini"  # a portable copy: its settings beside it
printf '%s\n%s' 'c:\pendra-gui\sn_timestamp.txt' 001110000000440 >"$app/common.vel"
printf '\0\0' >>"$app/common.vel"
printf '001' >>"$app/common.vel"

pendra_pid="" wm_pid=""
cleanup() {
    if [ -n "$pendra_pid" ]; then
        kill "$pendra_pid" 2>/dev/null || true
        wait "$pendra_pid" 2>/dev/null || true
    fi
    "$wine" "$testport" remove >/dev/null 2>&1 || true
    end_wine_display
}
trap cleanup EXIT

start_wine_display "$work"

"$wine" "$testport" add COM5 "QuorVex VEL USB (COM5)" || fail "cannot register COM5"
"$wine" "$testport" add COM7 "Standard Serial over Bluetooth link (COM7)" || fail "cannot register COM7"

end_wine_desktop ""

(cd "$app" && exec "$wine" "$app/pendra.exe" >"$work/pendra.log" 2>&1) &
pendra_pid=$!
wait_for 60 "window \"Pendra V1.03\"" xdotool search --name '^Pendra V1\.03$'
window="$(xdotool search --name '^Pendra V1\.03$' | head -n 1)"
# Connected collectors have their settings files.
wait_for 60 "connection of COM5" test -f "$app/QVBAA1B2C3.vel"
wait_for 60 "connection of COM7" test -f "$app/QVGB456789.vel"

# "Synchronize all" sits at 99, 217 (78 x 18) of the 530 x 242 dialog units of the client area.
eval "$(xdotool getwindowgeometry --shell "$window")"
x=$(((99 + 39) * WIDTH / 530))
y=$(((217 + 9) * HEIGHT / 242))
xdotool mousemove --window "$window" "$x" "$y" click 1

month="$(date +%Y_%m)"
expect_file() {  # identity, expected bytes
    local found
    found="$(find "$out/$month" -name "$1_*.txt" 2>/dev/null | head -n 1)"
    printf '%b' "$2" >"$work/expected-$1"
    [ -n "$found" ] && cmp -s "$found" "$work/expected-$1"
}
wait_for 60 "file of QVBAA1B2C3" expect_file QVBAA1B2C3 '4006381333931\r\n96385074\r\nSHELF-A-017\r\n'
wait_for 60 "file of QVGB456789" expect_file QVGB456789 '9783161484100\r\nNOTE 7\r\n'
wait_for 60 "finished box" xdotool search --name '^Pendra$'
box="$(xdotool search --name '^Pendra$' | head -n 1)"
xdotool windowactivate --sync "$box" key Return
wait_for 30 "finished box to close" sh -c "! xdotool search --name '^Pendra\$'"

"$wine" "$testport" add COM9 "QuorVex VEL USB (COM9)" || fail "cannot register COM9"
"$wine" "$testport" arrival "Pendra V1.03" || fail "the window took no device-change message"
wait_for 60 "connection of COM9 after the arrival" test -f "$app/QVBAA00009.vel"

if [ -n "${PENDRA_SCREENSHOT:-}" ]; then
    import -window root "$PENDRA_SCREENSHOT"
    convert "$PENDRA_SCREENSHOT" -trim +repage "$PENDRA_SCREENSHOT"  # the window, without the empty screen
fi

if [ -n "$sync" ]; then
    history="$("$wine" "$sync" --history --folder "Z:${app//\//\\}" 2>&1)" || fail "--history failed: $history"
    for line in "COM5  VEL-Nori\[A1B2C3\]  download  3 records" "COM7  VEL-Gesi\[456789\]  download  2 records"; do
        grep -qE "$line" <<<"$history" || fail "the archive has no download \"$line\": $history"
    done
fi
"$wine" "$testport" syscommand "Pendra V1.03" 0x20 || fail "the window took no system command"
wait_for 60 "window \"Download history\"" xdotool search --name '^Download history$'
history_window="$(xdotool search --name '^Download history$' | head -n 1)"
if [ -n "${PENDRA_HISTORY_SCREENSHOT:-}" ]; then
    wait_for 30 "history shown" xdotool search --onlyvisible --name '^Download history$'
    xdotool windowactivate --sync "$history_window"
    import -window root "$PENDRA_HISTORY_SCREENSHOT"
    convert "$PENDRA_HISTORY_SCREENSHOT" -trim +repage "$PENDRA_HISTORY_SCREENSHOT"
fi
xdotool windowactivate --sync "$history_window" key Escape
wait_for 30 "history to close" sh -c "! xdotool search --name '^Download history\$'"

xdotool windowactivate --sync "$window" key Escape
deadline=$((SECONDS + 60))
while kill -0 "$pendra_pid" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || fail "pendra.exe did not end after Esc"
    sleep 0.1
done
status=0
wait "$pendra_pid" || status=$?
pendra_pid=""
[ "$status" -eq 0 ] || fail "pendra.exe ended with status $status"
echo "gui-e2e: passed"
