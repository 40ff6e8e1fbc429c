#!/usr/bin/env bash
# Runs a command on a fresh virtual X display; exits 77 (skipped) where none can be started.
set -u
if ! command -v xvfb-run >/dev/null; then
    echo "skipped: xvfb-run is not installed, no X display can be started"
    exit 77
fi
home="$(mktemp -d -t pendra-x11-XXXXXX)"
trap 'rm -rf "$home"' EXIT
HOME="$home" exec xvfb-run -a -s "-screen 0 1280x800x24" "$@"
