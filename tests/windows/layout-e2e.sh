#!/usr/bin/env bash
# pendra.exe's main window under Wine in a 1280 x 800 desktop, at 96 and at 144 DPI (Wine's
# LogPixels in the test prefix, given back afterwards), read with pendra-test-window:
#  1. the window opens centred in the work area and within it, scaled with the DPI;
#  2. each device list column is wide enough for its title and widest text, with room;
#  3. made larger, the list and the log grow and the buttons stay in one row under them;
#     made smaller than the template, it stays the template's size;
#  4. F1 opens the About box, centred on the window;
#  5. the close box ends the program.
#
#   layout-e2e.sh WINE PENDRA_EXE TEST_WINDOW_EXE WORK_FOLDER
set -euo pipefail
wine="$1" pendra="$2" probe="$3" work="$4"
: "${WINEPREFIX:?layout-e2e.sh needs WINEPREFIX}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=../e2e/x-server.sh
. "$here/../e2e/x-server.sh"
# shellcheck source=wine-desktop.sh
. "$here/wine-desktop.sh"

main_title="Pendra V1.03"
fail() {
    echo "layout-e2e: $*" >&2
    [ -f "$work/layout" ] && { echo "layout-e2e: the last layout read:" >&2; cat "$work/layout" >&2; }
    exit 1
}
probe() { "$wine" "$probe" "$@" 2>/dev/null | tr -d '\r'; }
has_layout() { probe layout "$1" | grep -q '^window '; }
field() { awk -v key="$1" -v n="$2" '$1 == key { print $n; exit }' "$work/layout"; }
control() { awk -v id="$1" -v n="$2" '$1 == "control" && $2 == id { print $(n + 2); exit }' "$work/layout"; }
read_layout() {
    probe layout "$1" >"$work/layout"
    grep -q '^window ' "$work/layout" || fail "cannot read the layout of \"$1\""
}

# The prefix's own DPI and desktop, given back at the end. For the run, every program of the
# prefix shows its windows in a Wine desktop of 1280 x 800 of its own on the X screen: Wine's
# XRandR support finds no connected output on Xvfb and would take a 1024 x 768 screen.
reg_value() {  # key, name
    { "$wine" reg query "$1" /v "$2" 2>/dev/null || true; } | tr -d '\r' | awk -v name="$2" '$1 == name { print $3 }'
}
fonts_key='HKCU\Software\Wine\Fonts'
desktop_key='HKCU\Control Panel\Desktop'
saved_fonts="$(reg_value "$fonts_key" LogPixels)"
saved_desktop="$(reg_value "$desktop_key" LogPixels)"
explorer_key='HKCU\Software\Wine\Explorer'
saved_explorer="$(reg_value "$explorer_key" Desktop)"
[ "$saved_explorer" = PendraLayout ] && saved_explorer=""  # left by a run that was killed
restore_registry() {
    if [ -n "$saved_explorer" ]; then
        "$wine" reg add "$explorer_key" /v Desktop /d "$saved_explorer" /f >/dev/null 2>&1 || true
    else
        "$wine" reg delete "$explorer_key" /v Desktop /f >/dev/null 2>&1 || true
    fi
    "$wine" reg delete "$explorer_key\Desktops" /v PendraLayout /f >/dev/null 2>&1 || true
    if [ -n "$saved_fonts" ]; then
        "$wine" reg add "$fonts_key" /v LogPixels /t REG_DWORD /d "$((saved_fonts))" /f >/dev/null 2>&1 || true
    else
        "$wine" reg delete "$fonts_key" /v LogPixels /f >/dev/null 2>&1 || true
    fi
    if [ -n "$saved_desktop" ]; then
        "$wine" reg add "$desktop_key" /v LogPixels /t REG_DWORD /d "$((saved_desktop))" /f >/dev/null 2>&1 || true
    else
        "$wine" reg delete "$desktop_key" /v LogPixels /f >/dev/null 2>&1 || true
    fi
}
set_dpi() {
    "$wine" reg add "$fonts_key" /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null 2>&1 || fail "cannot set LogPixels"
    "$wine" reg add "$desktop_key" /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null 2>&1 || fail "cannot set LogPixels"
}

pendra_pid="" wm_pid=""
cleanup() {
    if [ -n "$pendra_pid" ]; then
        kill "$pendra_pid" 2>/dev/null || true
        wait "$pendra_pid" 2>/dev/null || true
    fi
    end_wine_display
    restore_registry
}
trap cleanup EXIT

rm -rf "$work"
mkdir -p "$work"
app="$work/app"
mkdir -p "$app"
cp "$pendra" "$app/pendra.exe"
: >"$app/portable.ini"
printf '%s\n%s' 'c:\pendra-layout\sn_timestamp.txt' 001110000000440 >"$app/common.vel"
printf '\0\0' >>"$app/common.vel"
printf '001' >>"$app/common.vel"

"$wine" reg add "$explorer_key" /v Desktop /d PendraLayout /f >/dev/null 2>&1 || fail "cannot set the desktop"
"$wine" reg add "$explorer_key\Desktops" /v PendraLayout /d 1280x800 /f >/dev/null 2>&1 || fail "cannot set the desktop"
start_wine_display "$work"

base_width=""
for dpi in 96 144; do
    end_wine_desktop ""
    set_dpi "$dpi"
    (cd "$app" && exec "$wine" "$app/pendra.exe" >>"$work/pendra-$dpi.log" 2>&1) &
    pendra_pid=$!
    wait_for 60 "window \"$main_title\" at $dpi DPI" has_layout "$main_title"
    read_layout "$main_title"

    # 1.
    [ "$(field dpi 2)" = "$dpi" ] || fail "the window is at $(field dpi 2) DPI, not $dpi"
    read -r _ wl wt wr wb < <(grep '^work ' "$work/layout")
    [ "$wl $wt $wr $wb" = "0 0 1280 800" ] || fail "Wine's work area is $wl $wt $wr $wb, not the 1280 x 800 desktop"
    read -r _ l t r b < <(grep '^window ' "$work/layout")
    [ "$l" -ge "$wl" ] && [ "$t" -ge "$wt" ] && [ "$r" -le "$wr" ] && [ "$b" -le "$wb" ] ||
        fail "at $dpi DPI the window ($l $t $r $b) is not within the work area"
    dx=$(((l + r) - (wl + wr))) dy=$(((t + b) - (wt + wb)))
    [ "${dx#-}" -le 2 ] && [ "${dy#-}" -le 2 ] || fail "at $dpi DPI the window ($l $t $r $b) is not centred"
    width=$((r - l)) height=$((b - t))
    if [ -z "$base_width" ]; then
        base_width=$width
    else
        # 150 % of the 96 DPI window, give or take what the frame and font rounding make.
        [ $((width * 100 / base_width)) -ge 135 ] && [ $((width * 100 / base_width)) -le 165 ] ||
            fail "at $dpi DPI the window is $width px wide, at 96 DPI $base_width px: not scaled"
    fi

    # 2. Room of at least 8 px at 96 DPI (12 at 144) beside the text.
    room=$((8 * dpi / 96))
    columns=0
    for column in 0 1 2 3 4; do
        read -r _ _ cw need < <(grep "^column $column " "$work/layout")
        [ "$cw" -ge $((need + room)) ] || fail "at $dpi DPI column $column is $cw px wide for a text of $need px"
        columns=$((columns + cw))
    done
    # All of them in the list, no scroll bar.
    [ "$columns" -le "$(field listclient 2)" ] || fail "at $dpi DPI the columns take $columns px of a list of $(field listclient 2)"
    read -r _ client_w client_h < <(grep '^client ' "$work/layout")
    for id in 1002 1004 1008 1009 1011 1012 1013 1014; do
        [ "$(control $id 3)" -le "$client_w" ] && [ "$(control $id 4)" -le "$client_h" ] ||
            fail "at $dpi DPI control $id is not within the window"
    done
    list_right=$(control 1002 3)
    log_left=$(control 1004 1)
    [ "$list_right" -le "$log_left" ] || fail "the list and the log overlap"

    # 3. Larger.
    old_list_w=$(($(control 1002 3) - $(control 1002 1))) old_list_h=$(($(control 1002 4) - $(control 1002 2)))
    old_log_w=$(($(control 1004 3) - $(control 1004 1)))
    old_gap=$(($(control 1004 3) - $(control 1012 3)))  # from "Clear log" to the log's right edge
    old_refresh=$(($(control 1013 1) - $(control 1004 1)))  # from the log's left edge to "Refresh connection"
    old_first=$(($(control 1008 1) - $(control 1002 1)))  # from the list's left edge to "Synchronize selected"
    # As much wider as the work area allows (at 144 DPI the window fills its width already).
    grow=$((wr - r < 200 ? wr - r : 200))
    "$wine" "$probe" size "$main_title" $((width + grow)) $((height + 120)) || fail "the window took no size"
    wait_for 30 "larger window" sh -c "\"$wine\" \"$probe\" layout \"$main_title\" 2>/dev/null | tr -d '\r' | grep -qx 'window $l $t $((l + width + grow)) $((t + height + 120))'"
    read_layout "$main_title"
    read -r _ client_w client_h < <(grep '^client ' "$work/layout")
    [ "$grow" -eq 0 ] || [ $(($(control 1002 3) - $(control 1002 1))) -gt "$old_list_w" ] || fail "the list did not grow wider"
    [ $(($(control 1002 4) - $(control 1002 2))) -ge $((old_list_h + 100)) ] || fail "the list did not grow taller"
    [ "$grow" -eq 0 ] || [ $(($(control 1004 3) - $(control 1004 1))) -gt "$old_log_w" ] || fail "the log did not grow wider"
    [ "$(control 1002 3)" -le "$(control 1004 1)" ] || fail "the list and the log overlap when larger"
    top=$(control 1008 2)
    for id in 1008 1009 1011 1012 1013 1014; do
        [ "$(control $id 2)" = "$top" ] || fail "button $id left the buttons' row"
        [ "$(control $id 2)" -ge "$(control 1002 4)" ] || fail "button $id is over the list"
        [ "$(control $id 4)" -le "$client_h" ] && [ "$(control $id 3)" -le "$client_w" ] || fail "button $id is outside the window"
    done
    # The row keeps to its panes' edges (give or take a pixel of rounding).
    near() { [ $(($1 - $2)) -le 2 ] && [ $(($2 - $1)) -le 2 ]; }
    near $(($(control 1004 3) - $(control 1012 3))) "$old_gap" || fail "\"Clear log\" is no longer under the log's right edge"
    near $(($(control 1013 1) - $(control 1004 1))) "$old_refresh" || fail "\"Refresh connection\" is no longer under the log's left edge"
    near $(($(control 1008 1) - $(control 1002 1))) "$old_first" || fail "\"Synchronize selected\" is no longer under the list's left edge"
    previous_right=0
    for id in 1008 1009 1011 1013 1014 1012; do
        [ "$(control $id 1)" -ge "$previous_right" ] || fail "button $id overlaps the one before it"
        previous_right=$(control $id 3)
    done
    # Smaller than the template: the template's size.
    "$wine" "$probe" size "$main_title" 300 200 || fail "the window took no size"
    wait_for 30 "window back at its least size" sh -c "\"$wine\" \"$probe\" layout \"$main_title\" 2>/dev/null | tr -d '\r' | grep -qx 'window $l $t $((l + width)) $((t + height))'"

    # 4. F1.
    # The key goes to the desktop's X window, which hands it to the active window: Pendra's.
    window_id="$(xdotool search --name "^PendraLayout - Wine desktop\$" | head -n 1)"
    [ -n "$window_id" ] || fail "no X window of the Wine desktop"
    xdotool windowactivate --sync "$window_id" key F1 || fail "cannot press F1"
    probe box "About Pendra" 30 >"$work/about" || fail "F1 opened no About box"
    grep -qF "Pendra, Version 1.03" "$work/about" || fail "the About box says: $(cat "$work/about")"
    read_layout "About Pendra"
    read -r _ al at ar ab < <(grep '^window ' "$work/layout")
    dx=$(((al + ar) - (l + r))) dy=$(((at + ab) - (t + b)))
    [ "${dx#-}" -le 2 ] && [ "${dy#-}" -le 2 ] || fail "the About box ($al $at $ar $ab) is not centred on the window"
    "$wine" "$probe" click "About Pendra" 1 || fail "the About box took no click"
    wait_for 30 "About box to close" sh -c "! \"$wine\" \"$probe\" box 'About Pendra' 0"

    # 5.
    "$wine" "$probe" close "$main_title" || fail "the window took no close"
    deadline=$((SECONDS + 60))
    while kill -0 "$pendra_pid" 2>/dev/null; do
        [ $SECONDS -lt $deadline ] || fail "pendra.exe did not end after its close box"
        sleep 0.1
    done
    status=0
    wait "$pendra_pid" || status=$?
    pendra_pid=""
    [ "$status" -eq 0 ] || fail "pendra.exe ended with status $status"
    echo "layout-e2e: $dpi DPI: window ${width}x${height}, columns fit"
done
echo "layout-e2e: passed"
