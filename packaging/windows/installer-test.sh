#!/usr/bin/env bash
# The installer and the zip under Wine, in a clean prefix of the test's own:
#  1. a silent install for all users (/AllUsers) puts both programs and the README in
#     Program Files\Pendra and the Start-menu entries in the common Start menu, with the
#     uninstall entry in HKLM (every value read back); the installed pendra-sync.exe runs;
#  2. a silent install for the current user (/CurrentUser) beside it goes to
#     %LOCALAPPDATA%\Programs\Pendra, its entries in the user's Start menu and HKCU;
#  3. while the installed pendra-sync.exe or pendra.exe runs, neither the installer nor the
#     uninstaller goes on (exit status 2, the programs untouched);
#  4. each uninstaller, run as its QuietUninstallString says, removes its own install only:
#     its files, Start-menu entries and registry keys;
#  5. an upgrade over the previous version goes into that version's folder and keeps
#     archive.db and the settings files, in the program folder (where older versions kept
#     them) and in %APPDATA%\Pendra, as its uninstaller does;
#  6. the zip holds the two programs and the README.
#
#   installer-test.sh WINE SETUP_EXE ZIP VERSION MAKENSIS NSI ICON STAGE WORK
# MAKENSIS, NSI, ICON and STAGE (the packaged files) make the previous version's installer.
set -euo pipefail
wine="$1" setup="$2" zip="$3" version="$4" makensis="$5" nsi="$6" icon="$7" stage="$8" work="$9"
unset DISPLAY WAYLAND_DISPLAY  # nothing here needs a display, least of all the user's
fail() {
    echo "installer-test: $*" >&2
    exit 1
}

export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
rm -rf "$work"
mkdir -p "$WINEPREFIX"
log="$work/wine.log"
# The prefix's server is this test's own: started first with its output in the log (Wine's
# services would otherwise hold ctest's pipes open), ended when the test ends.
wineserver -p </dev/null >>"$log" 2>&1
trap 'wineserver -k </dev/null >>"$log" 2>&1 || true' EXIT
"$wine" wineboot --init </dev/null >>"$log" 2>&1 || fail "cannot make the prefix (see $log)"

unix_path() { "$wine" winepath -u "$1" 2>>"$log" | tr -d '\r'; }
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
env_value() { "$wine" cmd /c echo "%$1%" 2>>"$log" | tr -d '\r'; }
# The data of one registry value ("" when it is not there).
reg_value() {
    "$wine" reg query "$1" /v "$2" 2>>"$log" | tr -d '\r' | sed -n "s/^    $2    REG_[A-Z_]*    //p"
}
reg_key_exists() { "$wine" reg query "$1" >/dev/null 2>&1; }
expect_value() {  # key, name, expected data
    local got
    got="$(reg_value "$1" "$2")"
    [ "$got" = "$3" ] || fail "$1 $2 is \"$got\", not \"$3\""
}
# The uninstaller runs from a copy of itself (in a ~nsu*.tmp folder of the temporary folder)
# and returns at once: its work is done when that copy has ended.
uninstaller_running() {
    local pid
    for pid in $(pgrep -f '~nsu[^ ]*\.tmp' || true); do
        tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && return 0
    done
    return 1
}
# A command line as the list of programs holds it: "program" arguments.
run_command_line() {
    [[ "$1" =~ ^\"([^\"]+)\"\ (.*)$ ]] || fail "not a command line: $1"
    local args
    read -r -a args <<<"${BASH_REMATCH[2]}"
    "$wine" "${BASH_REMATCH[1]}" "${args[@]}" </dev/null >>"$log" 2>&1
}
# The uninstaller's copy ends (exit status 2, not seen by the test) with nothing removed.
uninstall_refused() {  # Windows folder, folder, mode, the running program
    local file deadline=$((SECONDS + 60))
    "$wine" "$1\\Uninstall.exe" /S "/$3" </dev/null >>"$log" 2>&1 || fail "the uninstaller of $1 did not start"
    while uninstaller_running; do
        [ $SECONDS -lt $deadline ] || fail "the uninstaller of $1 did not end while $4 ran"
        sleep 0.2
    done
    for file in pendra.exe pendra-sync.exe README.txt Uninstall.exe; do
        [ -f "$2/$file" ] || fail "the uninstaller removed $file while $4 ran"
    done
    reg_key_exists "$(if [ "$3" = AllUsers ]; then echo "$machine_key"; else echo "$user_key"; fi)" ||
        fail "the uninstaller removed its registry entry while $4 ran"
}
wait_uninstalled() {  # folder, Start-menu folder
    local deadline=$((SECONDS + 90))
    while [ -e "$1/pendra.exe" ] || [ -e "$1/Uninstall.exe" ] || [ -e "$2" ] || uninstaller_running; do
        [ $SECONDS -lt $deadline ] || fail "the uninstaller left $(ls "$1" "$2" 2>&1 | tr '\n' ' ')"
        sleep 0.2
    done
}

machine_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Pendra'
user_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Pendra'
all_dir='C:\Program Files\Pendra'
all_folder="$WINEPREFIX/drive_c/Program Files/Pendra"
all_menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Pendra"
user_dir="$(env_value LOCALAPPDATA)\\Programs\\Pendra"
user_folder="$(unix_path "$user_dir")"
user_menu="$(unix_path "$(env_value APPDATA)\\Microsoft\\Windows\\Start Menu\\Programs\\Pendra")"
appdata_folder="$(unix_path "$(env_value APPDATA)\\Pendra")"
[ -n "$user_folder" ] && [ -n "$user_menu" ] || fail "no user folders in the prefix (see $log)"

check_install() {  # folder, Start-menu folder, Windows folder, uninstall key, mode
    local file link size
    for file in pendra.exe pendra-sync.exe README.txt Uninstall.exe; do
        [ -f "$1/$file" ] || fail "no $file in $1"
    done
    # An installed copy keeps its settings in %APPDATA%\Pendra: no portable mark.
    [ -e "$1/portable.ini" ] && fail "the installer put portable.ini in $1"
    for link in Pendra.lnk "Uninstall Pendra.lnk"; do
        [ -f "$2/$link" ] || fail "no Start-menu entry $2/$link"
    done
    expect_value "$4" DisplayName "Pendra"
    expect_value "$4" DisplayVersion "$version"
    expect_value "$4" Publisher "Pendra"
    expect_value "$4" DisplayIcon "$3\\pendra.exe,0"
    expect_value "$4" InstallLocation "$3"
    expect_value "$4" UninstallString "\"$3\\Uninstall.exe\" /$5"
    expect_value "$4" QuietUninstallString "\"$3\\Uninstall.exe\" /$5 /S"
    expect_value "$4" NoModify 0x1
    expect_value "$4" NoRepair 0x1
    # In KiB, at least the two programs.
    size=$(($(reg_value "$4" EstimatedSize)))
    local programs=$((($(stat -c %s "$1/pendra.exe") + $(stat -c %s "$1/pendra-sync.exe")) / 1024))
    [ "$size" -ge "$programs" ] && [ "$size" -lt $((programs * 2)) ] ||
        fail "$4 EstimatedSize is $size KiB for $programs KiB of programs"
    local shown
    shown="$("$wine" "$3\\pendra-sync.exe" --version 2>>"$log" | tr -d '\r')"
    [ "$shown" = "pendra-sync $version" ] || fail "the pendra-sync of $3 says \"$shown\""
}

# 1. For all users.
"$wine" "$setup" /S /AllUsers </dev/null >>"$log" 2>&1 || fail "the install for all users failed"
check_install "$all_folder" "$all_menu" "$all_dir" "$machine_key" AllUsers
reg_key_exists "$user_key" && fail "the install for all users wrote $user_key"
[ -e "$user_folder" ] && fail "the install for all users made $user_folder"

# 2. For the current user, beside it.
"$wine" "$setup" /S /CurrentUser </dev/null >>"$log" 2>&1 || fail "the install for the current user failed"
check_install "$user_folder" "$user_menu" "$user_dir" "$user_key" CurrentUser
expect_value "$machine_key" InstallLocation "$all_dir"

# 3. Not while pendra-sync.exe of that folder runs.
settings="$work/settings"
mkdir -p "$settings"
"$wine" "$user_dir\\pendra-sync.exe" --watch --assume-yes --folder "$(windows_path "$settings")" \
    </dev/null >"$work/watch.log" 2>&1 &
watch=$!
stop_watch() {
    kill -INT "$watch" 2>/dev/null || true
    wait "$watch" 2>/dev/null || true
}
trap 'stop_watch; wineserver -k </dev/null >>"$log" 2>&1 || true' EXIT
deadline=$((SECONDS + 60))
until grep -qs "Initialization has finished" "$work/watch.log"; do
    kill -0 "$watch" 2>/dev/null || { cat "$work/watch.log" >&2; fail "pendra-sync --watch ended"; }
    [ $SECONDS -lt $deadline ] || fail "pendra-sync --watch did not start"
    sleep 0.2
done
status=0
"$wine" "$setup" /S /CurrentUser </dev/null >>"$log" 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "the installer went on while pendra-sync.exe ran (exit status $status)"
uninstall_refused "$user_dir" "$user_folder" CurrentUser pendra-sync.exe
stop_watch
trap 'wineserver -k </dev/null >>"$log" 2>&1 || true' EXIT

# ... nor while the window program of the install for all users runs (on an X server of the
# test's own, with Wine's desktop there; both ended afterwards).
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/tests"
# shellcheck source=../../tests/e2e/x-server.sh
. "$here/e2e/x-server.sh"
# shellcheck source=../../tests/windows/wine-desktop.sh
. "$here/windows/wine-desktop.sh"
window=""
end_window() {
    if [ -n "$window" ]; then
        kill "$window" 2>/dev/null || true
        wait "$window" 2>/dev/null || true
        window=""
    fi
    if [ -n "${x_server_pid:-}" ]; then
        end_wine_desktop "$DISPLAY"
        stop_x_server
    fi
    unset DISPLAY XAUTHORITY
}
trap 'end_window; wineserver -k </dev/null >>"$log" 2>&1 || true' EXIT
start_x_server 1280x800x24 "$work/x" || fail "no X server"
end_wine_desktop ""
"$wine" "$all_dir\\pendra.exe" </dev/null >"$work/pendra.log" 2>&1 &
window=$!
deadline=$((SECONDS + 60))
until xdotool search --name '^Pendra' >/dev/null 2>&1; do
    kill -0 "$window" 2>/dev/null || { cat "$work/pendra.log" >&2; fail "pendra.exe ended"; }
    [ $SECONDS -lt $deadline ] || fail "pendra.exe showed no window"
    sleep 0.2
done
status=0
"$wine" "$setup" /S /AllUsers </dev/null >>"$log" 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "the installer went on while pendra.exe ran (exit status $status)"
uninstall_refused "$all_dir" "$all_folder" AllUsers pendra.exe
end_window
trap 'wineserver -k </dev/null >>"$log" 2>&1 || true' EXIT

# 4. The uninstaller for all users as the list of programs runs it: its own install only.
quiet="$(reg_value "$machine_key" QuietUninstallString)"
run_command_line "$quiet" || fail "the uninstaller for all users failed"
wait_uninstalled "$all_folder" "$all_menu"
# The folder itself stays when the window program kept its settings and archive there.
for file in pendra-sync.exe README.txt; do
    [ -e "$all_folder/$file" ] && fail "the uninstaller left $all_folder/$file"
done
reg_key_exists "$machine_key" && fail "the uninstaller left $machine_key"
reg_key_exists 'HKLM\Software\Pendra' && fail "the uninstaller left HKLM\Software\Pendra"
check_install "$user_folder" "$user_menu" "$user_dir" "$user_key" CurrentUser

# 5. An upgrade over the previous version goes into its folder and keeps the archive and the
#    settings, in the program folder (where older versions kept them) and in %APPDATA%\Pendra;
#    uninstalling keeps them too.
previous_setup="$work/Pendra-previous-setup.exe"
"$makensis" -V1 -DVERSION=1.00 -DSOURCE="$stage" -DICON="$icon" -DOUTFILE="$previous_setup" "$nsi" >>"$log" 2>&1 ||
    fail "cannot make the previous version's installer"
upgrade_dir='C:\Pendra-upgrade'
upgrade_folder="$WINEPREFIX/drive_c/Pendra-upgrade"
"$wine" "$previous_setup" /S /AllUsers "/D=$upgrade_dir" </dev/null >>"$log" 2>&1 || fail "the previous version's install failed"
expect_value "$machine_key" DisplayVersion 1.00
mkdir -p "$appdata_folder" "$work/kept/program" "$work/kept/appdata"
head -c 40000 /dev/urandom >"$work/kept/program/archive.db"
head -c 50000 /dev/urandom >"$work/kept/appdata/archive.db"
for kept in program appdata; do
    printf 'c:\\myData\\sn_timestamp.txt\n001110000000440' >"$work/kept/$kept/common.vel"
done
cp "$work/kept/program/"* "$upgrade_folder/"
cp "$work/kept/appdata/"* "$appdata_folder/"
kept_unchanged() {  # what was done
    local file
    for file in archive.db common.vel; do
        cmp "$upgrade_folder/$file" "$work/kept/program/$file" || fail "$1 changed $upgrade_folder/$file"
        cmp "$appdata_folder/$file" "$work/kept/appdata/$file" || fail "$1 changed $appdata_folder/$file"
    done
}
"$wine" "$setup" /S /AllUsers </dev/null >>"$log" 2>&1 || fail "the upgrade failed"
[ -e "$all_folder/pendra.exe" ] && fail "the upgrade went into $all_folder, not the earlier install's folder"
check_install "$upgrade_folder" "$all_menu" "$upgrade_dir" "$machine_key" AllUsers
kept_unchanged "the upgrade"
quiet="$(reg_value "$machine_key" QuietUninstallString)"
run_command_line "$quiet" || fail "the uninstaller of the upgrade failed"
wait_uninstalled "$upgrade_folder" "$all_menu"
kept_unchanged "the uninstaller"
reg_key_exists "$machine_key" && fail "the uninstaller of the upgrade left $machine_key"

# The uninstaller for the current user.
quiet="$(reg_value "$user_key" QuietUninstallString)"
run_command_line "$quiet" || fail "the uninstaller for the current user failed"
wait_uninstalled "$user_folder" "$user_menu"
[ -e "$user_folder" ] && fail "the uninstaller left $user_folder"
reg_key_exists "$user_key" && fail "the uninstaller left $user_key"
reg_key_exists 'HKCU\Software\Pendra' && fail "the uninstaller left HKCU\Software\Pendra"

# 6. The zip.
listing="$(python3 -m zipfile -l "$zip")"
for file in pendra.exe pendra-sync.exe README.txt portable.ini; do
    grep -q "^$file " <<<"$listing" || fail "the zip has no $file: $listing"
done
echo "installer-test: passed"
