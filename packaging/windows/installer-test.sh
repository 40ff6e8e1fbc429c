#!/usr/bin/env bash
# The installer installs silently under Wine: both programs and the README in Program Files\Pendra,
# the Start-menu entries, a pendra-sync.exe that runs from there; its uninstaller removes all of
# it again. The zip holds the two programs and the README.
#
#   installer-test.sh WINE SETUP_EXE ZIP VERSION
set -euo pipefail
wine="$1" setup="$2" zip="$3" version="$4"
: "${WINEPREFIX:?installer-test.sh needs WINEPREFIX}"
unset DISPLAY WAYLAND_DISPLAY  # nothing here needs a display, least of all the user's
fail() {
    echo "installer-test: $*" >&2
    exit 1
}
folder="$WINEPREFIX/drive_c/Program Files/Pendra"
menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Pendra"

"$wine" "$setup" /S || fail "the installer failed"
for file in pendra.exe pendra-sync.exe README.txt Uninstall.exe; do
    [ -f "$folder/$file" ] || fail "no $file installed"
done
for link in Pendra.lnk "Uninstall Pendra.lnk"; do
    [ -f "$menu/$link" ] || fail "no Start-menu entry $link"
done
shown="$("$wine" 'c:\Program Files\Pendra\pendra-sync.exe' --version | tr -d '\r')"
[ "$shown" = "pendra-sync $version" ] || fail "the installed pendra-sync says \"$shown\""

# The uninstaller runs from a copy of itself (in a ~nsu*.tmp folder of the temporary folder)
# and returns at once: wait for its work and for that copy to end, so no test after this one
# meets it.
uninstaller_running() {
    local pid
    for pid in $(pgrep -f '~nsu[^ ]*\.tmp' || true); do
        tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && return 0
    done
    return 1
}
"$wine" 'c:\Program Files\Pendra\Uninstall.exe' /S || fail "the uninstaller failed"
deadline=$((SECONDS + 60))
while [ -e "$folder" ] || [ -e "$menu" ] || uninstaller_running; do
    [ $SECONDS -lt $deadline ] || fail "the uninstaller left $(ls "$folder" "$menu" 2>&1 | tr '\n' ' ')"
    sleep 0.1
done

listing="$(python3 -m zipfile -l "$zip")"
for file in pendra.exe pendra-sync.exe README.txt; do
    grep -q "^$file " <<<"$listing" || fail "the zip has no $file: $listing"
done
echo "installer-test: passed"
