#!/usr/bin/env bash
# Runs a Windows test program under Wine on an X server of its own (and ends what it
# started there): with-wine-display.sh FOLDER WINE PROGRAM [ARGUMENTS...]
set -euo pipefail
folder="$1"
shift
: "${WINEPREFIX:?with-wine-display.sh needs WINEPREFIX}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=../e2e/x-server.sh
. "$here/../e2e/x-server.sh"
# shellcheck source=wine-desktop.sh
. "$here/wine-desktop.sh"

cleanup() {
    [ -n "$x_server_pid" ] && end_wine_desktop "$DISPLAY"
    stop_x_server
}
trap cleanup EXIT
rm -rf "$folder"
start_x_server 1280x800x24 "$folder" || { echo "with-wine-display: no X server" >&2; exit 1; }
end_wine_desktop ""
"$@"
