#!/usr/bin/env bash
# Runs a Windows test program under Wine on an X server of its own with a window manager
# (and ends what it started there): with-wine-display.sh FOLDER WINE PROGRAM [ARGUMENTS...]
set -euo pipefail
folder="$1"
shift
: "${WINEPREFIX:?with-wine-display.sh needs WINEPREFIX}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=../e2e/x-server.sh
. "$here/../e2e/x-server.sh"
# shellcheck source=wine-desktop.sh
. "$here/wine-desktop.sh"

wm_pid=""
cleanup() {
    [ -n "$x_server_pid" ] && end_wine_desktop "$DISPLAY"
    if [ -n "$wm_pid" ]; then
        kill "$wm_pid" 2>/dev/null || true
        wait "$wm_pid" 2>/dev/null || true
    fi
    stop_x_server
}
trap cleanup EXIT
rm -rf "$folder"
start_x_server 1280x800x24 "$folder" || { echo "with-wine-display: no X server" >&2; exit 1; }
# With a window manager, as on a desktop: without one Wine waits a second for every window
# it hides to be withdrawn.
openbox --sm-disable >"$folder/openbox.log" 2>&1 &
wm_pid=$!
deadline=$((SECONDS + 30))
until xdotool get_num_desktops >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || { echo "with-wine-display: no window manager" >&2; exit 1; }
    sleep 0.1
done
end_wine_desktop ""
"$@"
