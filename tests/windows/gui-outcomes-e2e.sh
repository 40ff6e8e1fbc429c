#!/usr/bin/env bash
# pendra.exe under Wine on an X server of its own telling how things ended, read from its
# windows (pendra-test-window), run inside two with-sim-port.sh (a good collector on COM15,
# one that refuses the download on COM16):
#  1. with a common.vel that cannot be read, the window logs why and shows it in a box;
#  2. "Synchronize all" with no collector registered: the box "No collector was found.";
#  3. both collectors registered and connected, "Synchronize all": the good one's file is
#     written, the box tells that 1 of 2 collectors failed, and the failed row's Status is
#     "Failed" while the other's is "Connected";
#  4. the close box ends the program in order.
#
#   gui-outcomes-e2e.sh WINE PENDRA_EXE TEST_PORT_EXE TEST_WINDOW_EXE WORK_FOLDER
set -euo pipefail
wine="$1" pendra="$2" testport="$3" probe="$4" work="$5"
: "${WINEPREFIX:?gui-outcomes-e2e.sh needs WINEPREFIX}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=../e2e/x-server.sh
. "$here/../e2e/x-server.sh"
# shellcheck source=wine-desktop.sh
. "$here/wine-desktop.sh"

main_title="Pendra V1.03"
fail() {
    echo "gui-outcomes-e2e: $*" >&2
    if [ -n "${pendra_pid:-}" ] && kill -0 "$pendra_pid" 2>/dev/null; then
        echo "gui-outcomes-e2e: the log pane:" >&2
        "$wine" "$probe" log "$main_title" >&2 2>/dev/null || true
    fi
    [ -f "$work/pendra.log" ] && tail -20 "$work/pendra.log" >&2
    echo "gui-outcomes-e2e: windows on the display:" >&2
    xdotool search --name . 2>/dev/null | while read -r w; do echo "  $(xdotool getwindowname "$w" 2>/dev/null)" >&2; done
    exit 1
}
probe() { "$wine" "$probe" "$@" 2>/dev/null | tr -d '\r'; }
log_has() { probe log "$main_title" | grep -qF -- "$1"; }
box_gone() { ! probe box Pendra 0 >/dev/null; }
# The box's text, once it shows; it is then closed with its OK button.
take_box() {  # file for the text
    probe box Pendra 60 >"$1" || fail "no box \"Pendra\""
    "$wine" "$probe" click Pendra 1 || fail "the box took no click"
    wait_for 30 "box to close" box_gone
}
start_pendra() {  # folder
    (cd "$1" && exec "$wine" "$1/pendra.exe" >>"$work/pendra.log" 2>&1) &
    pendra_pid=$!
    wait_for 60 "window \"$main_title\"" probe log "$main_title"
}
close_pendra() {
    "$wine" "$probe" close "$main_title" || fail "the window took no close"
    local deadline=$((SECONDS + 60)) status=0
    while kill -0 "$pendra_pid" 2>/dev/null; do
        [ $SECONDS -lt $deadline ] || fail "pendra.exe did not end after its close box"
        sleep 0.1
    done
    wait "$pendra_pid" || status=$?
    pendra_pid=""
    [ "$status" -eq 0 ] || fail "pendra.exe ended with status $status"
}

out="$WINEPREFIX/drive_c/pendra-outcomes"
rm -rf "$work" "$out"
mkdir -p "$work" "$out"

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
"$wine" "$testport" remove >/dev/null 2>&1 || true
end_wine_desktop ""

# 1. A folder in the place of common.vel: it can be neither read nor written anew.
unreadable="$work/unreadable"
mkdir -p "$unreadable/common.vel"
cp "$pendra" "$unreadable/pendra.exe"
: >"$unreadable/portable.ini"  # portable copies: their settings beside them
start_pendra "$unreadable"
take_box "$work/box-settings"
for part in "The common settings file " "common.vel cannot be read" "Collectors are not synchronised until it is mended."; do
    grep -qF -- "$part" "$work/box-settings" || fail "the settings box says: $(cat "$work/box-settings")"
done
wait_for 30 "log line of the settings" log_has "ERROR: The common settings file "
close_pendra

# 2. Nothing to synchronise.
app="$work/app"
mkdir -p "$app"
cp "$pendra" "$app/pendra.exe"
: >"$app/portable.ini"
printf '%s\n%s' 'c:\pendra-outcomes\sn_timestamp.txt' 001110000000440 >"$app/common.vel"
printf '\0\0' >>"$app/common.vel"
printf '001' >>"$app/common.vel"
start_pendra "$app"
wait_for 60 "end of the start-up" log_has "Initialization has finished.."
"$wine" "$probe" click "$main_title" 1009 || fail "\"Synchronize all\" took no click"
take_box "$work/box-none"
[ "$(cat "$work/box-none")" = "No collector was found." ] || fail "the box says: $(cat "$work/box-none")"

# 3. One collector of two fails.
"$wine" "$testport" add COM15 "QuorVex VEL USB (COM15)" || fail "cannot register COM15"
"$wine" "$testport" add COM16 "QuorVex VEL USB (COM16)" || fail "cannot register COM16"
"$wine" "$testport" arrival "$main_title" || fail "the window took no device-change message"
wait_for 60 "connection of COM15" test -f "$app/QVBAA1B2C3.vel"
wait_for 60 "connection of COM16" test -f "$app/QVBAA00016.vel"
wait_for 30 "rows of both collectors" sh -c "[ \"\$(\"$wine\" \"$probe\" rows \"$main_title\" 2>/dev/null | grep -c Connected)\" = 2 ]"
"$wine" "$probe" click "$main_title" 1009 || fail "\"Synchronize all\" took no click"
take_box "$work/box-failed"
expected="Synchronization has finished with errors: 1 of 2 collectors failed. See the log."
[ "$(cat "$work/box-failed")" = "$expected" ] || fail "the box says: $(cat "$work/box-failed")"
probe rows "$main_title" >"$work/rows"
grep -qE '^COM15\|VEL-Nori\[A1B2C3\]\|Connected\|' "$work/rows" || fail "the good row reads: $(cat "$work/rows")"
grep -qE '^COM16\|[^|]*\[A00016\]\|Failed\|' "$work/rows" || fail "the failed row reads: $(cat "$work/rows")"
found="$(find "$out" -name 'QVBAA1B2C3_*.txt' | head -n 1)"
printf '4006381333931\r\n96385074\r\nSHELF-A-017\r\n' >"$work/expected"
[ -n "$found" ] && cmp -s "$found" "$work/expected" || fail "the good collector's file is not whole"
[ -z "$(find "$out" -name 'QVBAA00016_*.txt' -size +0)" ] || fail "the failed collector's lines were delivered"

# 4.
close_pendra
echo "gui-outcomes-e2e: passed"
