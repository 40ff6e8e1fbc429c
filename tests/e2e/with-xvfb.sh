#!/usr/bin/env bash
# with-xvfb.sh CMD ARGS...: runs a command on an X server of its own (see x-server.sh), with
# a fresh home folder and no session bus of the person's (so an editor the command starts
# cannot hand its window to one already running elsewhere). Exits with the command's
# status; 77 (skipped) where no X server can be started.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
for tool in Xvfb xauth; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed, no X display can be started"; exit 77; }
done
. "$here/x-server.sh"
work="$(mktemp -d -t pendra-x11-XXXXXX)"
trap 'stop_x_server; rm -rf "$work"' EXIT
start_x_server 1280x800x24 "$work/x" || exit 1
mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
unset DBUS_SESSION_BUS_ADDRESS
HOME="$work/home" XDG_RUNTIME_DIR="$work/run" "$@"
