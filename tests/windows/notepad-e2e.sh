#!/usr/bin/env bash
# pendra-sync.exe typing into Wine's Notepad, on an X server of its own, run inside
# with-sim-port.sh (the simulator is on COM$PENDRA_TEST_COM with the records of
# notepad-records.txt and its report in WORK_FOLDER/report):
#  1. with the File destination and no erase, one synchronisation writes the lines that
#     every other destination must show; the collector keeps its records;
#  2. with the NotePad destination and no erase, Notepad is started and, read back from its
#     edit control, holds exactly those bytes; the collector keeps its records;
#  3. with the NotePad destination and erase, the same Notepad window (no second one) gets
#     the lines once more after them, the collector is erased once, and the clipboard is
#     left holding the last piece pasted.
# With PENDRA_SCREENSHOT set, the screen is saved there before Notepad is closed.
#
#   notepad-e2e.sh WINE PENDRA_SYNC_EXE TEST_PORT_EXE TEST_NOTEPAD_EXE WORK_FOLDER
set -euo pipefail
wine="$1" sync="$2" testport="$3" notepad="$4" work="$5"
com="${PENDRA_TEST_COM:?notepad-e2e.sh runs inside with-sim-port.sh}"
: "${WINEPREFIX:?notepad-e2e.sh needs WINEPREFIX}"
# Wine's windows go to this test's own display only (set once it is up), never the person's.
unset DISPLAY WAYLAND_DISPLAY
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=../e2e/x-server.sh
. "$here/../e2e/x-server.sh"
# shellcheck source=wine-desktop.sh
. "$here/wine-desktop.sh"

fail() {
    echo "notepad-e2e: $*" >&2
    echo "notepad-e2e: windows on the display:" >&2
    xdotool search --name . 2>/dev/null | while read -r w; do echo "  $(xdotool getwindowname "$w" 2>/dev/null)" >&2; done
    exit 1
}
# Wine's drive Z: is the root folder.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
# A settings record: path, line feed, the fifteen option bytes, prefix and suffix each
# ended by a zero byte, three flags.
settings_record() {  # options
    printf '%s\n%s' 'c:\pendra-notepad\sn_timestamp.txt' "$1"
    printf '#\0!\0'
    printf '001'
}
# The common file and the collector's own (which rules once it exists) both get the options.
use_settings() {  # options
    settings_record "$1" >"$settings/common.vel"
    cp "$settings/common.vel" "$settings/QVBAA1B2C3.vel"
}
synchronise() {  # name of the run
    local status=0
    "$wine" "$sync" --sync-all --folder "$(windows_path "$settings")" >"$work/$1.log" 2>&1 || status=$?
    [ "$status" -eq 0 ] || { cat "$work/$1.log" >&2; fail "$1: exit status $status"; }
    # (A repeated download's line goes on with how many of its records were delivered before.)
    for line in "VEL-Nori[A1B2C3]: Connected to COM$com"$'\r' "VEL-Nori[A1B2C3]: Synchronization has started on and finished[5]"; do
        grep -qF "$line" "$work/$1.log" || { cat "$work/$1.log" >&2; fail "$1: no log line \"$line\""; }
    done
}
expect_report() {  # name of the run, records left, erases
    local report
    report="$(cat "$work/report")"
    if ! grep -qx "records $2" <<<"$report" || ! grep -qx "erases $3" <<<"$report"; then
        fail "$1: the collector should hold $2 records after $3 erases: $report"
    fi
}
notepad_windows() { "$wine" "$notepad" count | tr -d '\r'; }
expect_notepad_text() {  # name of the run, file of the expected bytes
    local status=0
    "$wine" "$notepad" text "$(windows_path "$2")" "$(windows_path "$work/$1.held")" 60 || status=$?
    [ "$status" -eq 0 ] && return 0
    echo "expected:" >&2
    od -c "$2" | head -40 >&2
    echo "Notepad holds:" >&2
    od -c "$work/$1.held" | head -40 >&2
    fail "$1: Notepad's text differs from the lines (status $status)"
}

settings="$work/settings"
out="$WINEPREFIX/drive_c/pendra-notepad"
rm -rf "$settings" "$work/x" "$out"
mkdir -p "$settings" "$out"

wm_pid=""
cleanup() {
    if [ -n "${DISPLAY:-}" ] && [ -n "$x_server_pid" ]; then
        "$wine" "$notepad" close >/dev/null 2>&1 || true
    fi
    "$wine" "$testport" remove "COM$com" >/dev/null 2>&1 || true
    end_wine_display
}
trap cleanup EXIT

start_wine_display "$work"
end_wine_desktop ""

"$wine" "$testport" add "COM$com" "QuorVex VEL USB (COM$com)" || fail "cannot register COM$com"
[ "$(notepad_windows)" = 0 ] || fail "a Notepad window is there before the test"

# 1. The File destination: the lines every destination delivers.
use_settings 001110000111140
synchronise file
mapfile -t files < <(find "$out" -type f)
[ "${#files[@]}" -eq 1 ] || fail "file: expected one output file, found: ${files[*]:-none}"
# Serial number, type, prefix + data + suffix and time stamp, Tab between them, CR LF after.
lines="$work/lines.txt"
stamp='[2024/03/05:14:07:09]'
printf '[A1B2C3]\t%s\t#%s!\t%s\r\n' \
    'EAN 13' '4006381333931' "$stamp" \
    'EAN 8' 'Ab#(x)~"q"@50%^&*_+{}|:<>?' "$stamp" \
    'Code 128' $'SHELF\tA-017\t\tend' "$stamp" \
    'UPCE' 'THE-QUICK-BROWN-FOX-JUMPS-OVER-THE-LAZY-DOG-0123456789-the-quick-brown-fox' "$stamp" \
    'Code 128' '' "$stamp" \
    >"$lines"
cmp "${files[0]}" "$lines" || fail "file: the output file's bytes differ from the lines"
expect_report file 5 0

# 2. The NotePad destination, no erase: Notepad is started and gets the lines.
use_settings 201110000111140
synchronise notepad
expect_notepad_text notepad "$lines"
expect_report notepad 5 0

# 3. The NotePad destination with erase: the running Notepad gets them once more.
use_settings 201110100111140
synchronise notepad-erase
cat "$lines" "$lines" >"$work/lines-twice.txt"
expect_notepad_text notepad-erase "$work/lines-twice.txt"
[ "$(notepad_windows)" = 1 ] || fail "notepad-erase: a second Notepad was started"
expect_report notepad-erase 0 1
# The clipboard keeps the last piece pasted (the time stamp) after pendra-sync.exe has ended.
"$wine" "$notepad" clipboard "$(windows_path "$work/clipboard")" || fail "the clipboard holds no text"
[ "$(cat "$work/clipboard")" = "$stamp" ] || fail "the clipboard holds \"$(cat "$work/clipboard")\", not the last piece"

if [ -n "${PENDRA_SCREENSHOT:-}" ]; then
    import -window root "$PENDRA_SCREENSHOT"
    convert "$PENDRA_SCREENSHOT" -trim +repage "$PENDRA_SCREENSHOT"  # the window, without the empty screen
fi

[ "$("$wine" "$notepad" close | tr -d '\r')" = 1 ] || fail "there was not one Notepad to close"
[ "$(notepad_windows)" = 0 ] || fail "Notepad did not close"
echo "notepad-e2e: passed"
