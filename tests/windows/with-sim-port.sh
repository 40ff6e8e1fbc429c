#!/usr/bin/env bash
# Runs a command while a simulated collector (the native vel-sim) sits on a pseudo-terminal
# that the Wine prefix $WINEPREFIX sees as COM<n>: dosdevices/com<n> links to the pty. The
# command gets PENDRA_TEST_COM=<n>. The link is removed and the simulator (this script's
# own child, by its pid) stopped afterwards.
#
#   with-sim-port.sh VEL_SIM N "SIMULATOR ARGUMENTS" COMMAND...
set -euo pipefail
sim="$1" com="$2" sim_args="$3"
shift 3
: "${WINEPREFIX:?with-sim-port.sh needs WINEPREFIX}"
work="$(mktemp -d)"
link="$WINEPREFIX/dosdevices/com$com"
sim_pid=""
cleanup() {
    rm -f "$link"
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# shellcheck disable=SC2086  # the simulator's arguments are words
"$sim" $sim_args >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
pty=""
deadline=$((SECONDS + 30))
while [ -z "$pty" ]; do
    pty="$(head -n 1 "$work/sim.out" 2>/dev/null || true)"
    [ -n "$pty" ] && break
    if ! kill -0 "$sim_pid" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
        echo "with-sim-port: the simulator gave no device" >&2
        cat "$work/sim.err" >&2
        exit 1
    fi
    sleep 0.05
done
ln -sfn "$pty" "$link"
PENDRA_TEST_COM="$com" "$@"
