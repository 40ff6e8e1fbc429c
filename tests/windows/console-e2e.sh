#!/usr/bin/env bash
# pendra-sync.exe as a Windows console program, run inside with-sim-port.sh (a simulated
# collector on COM$PENDRA_TEST_COM):
#  1. /? prints the help, as --help does, and exits 0; the help names Ctrl+C and Ctrl+Break,
#     not the POSIX signals;
#  2. --watch with the collector connected ends in order within 2 s of a Ctrl+C (exit 0).
#     Wine turns a SIGINT of the program's process into the console's Ctrl+C event, which
#     calls the program's console control handler as a Ctrl+C in its console window would.
#
#   console-e2e.sh WINE PENDRA_SYNC_EXE TEST_PORT_EXE WORK_FOLDER
set -euo pipefail
wine="$1" sync="$2" testport="$3" work="$4"
com="${PENDRA_TEST_COM:?console-e2e.sh runs inside with-sim-port.sh}"
: "${WINEPREFIX:?console-e2e.sh needs WINEPREFIX}"
unset DISPLAY WAYLAND_DISPLAY  # nothing here needs a display, least of all the user's

fail() {
    echo "console-e2e: $*" >&2
    exit 1
}
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
rm -rf "$work"
mkdir -p "$work/settings"

# 1. The help.
"$wine" "$sync" '/?' >"$work/slash-help.txt" 2>&1 || fail "/? exit status $?: $(cat "$work/slash-help.txt")"
"$wine" "$sync" --help >"$work/help.txt" 2>&1 || fail "--help failed"
cmp -s "$work/slash-help.txt" "$work/help.txt" || fail "/? printed: $(cat "$work/slash-help.txt")"
grep -q '^usage: pendra-sync' "$work/help.txt" || fail "the help has no usage line"
for text in Ctrl+C Ctrl+Break '/?'; do
    grep -qF "$text" "$work/help.txt" || fail "the help does not mention $text"
done
if grep -E 'SIGINT|SIGTERM|SIGHUP' "$work/help.txt"; then
    fail "the Windows help names POSIX signals"
fi

# 2. Ctrl+C while watching a connected collector.
cleanup() {
    if [ -n "${watch:-}" ]; then
        kill "$watch" 2>/dev/null || true
        wait "$watch" 2>/dev/null || true
    fi
    "$wine" "$testport" remove "COM$com" >/dev/null 2>&1 || true
}
trap cleanup EXIT
"$wine" "$testport" add "COM$com" "QuorVex VEL USB (COM$com)" || fail "cannot register COM$com"
# A common file whose output folder is the test's own (no question about c:\myData).
{
    printf '%s\n%s' "$(windows_path "$work/out")\\sn_timestamp.txt" 001110000000440
    printf '\0\0'
    printf '001'
} >"$work/settings/common.vel"
"$wine" "$sync" --watch --assume-yes --folder "$(windows_path "$work/settings")" </dev/null >"$work/watch.log" 2>&1 &
watch=$!
deadline=$((SECONDS + 60))
until grep -qF "Connected to COM$com" "$work/watch.log"; do
    kill -0 "$watch" 2>/dev/null || { cat "$work/watch.log" >&2; fail "pendra-sync --watch ended by itself"; }
    [ $SECONDS -lt $deadline ] || { cat "$work/watch.log" >&2; fail "the collector on COM$com was not connected"; }
    sleep 0.2
done
start=$(date +%s%N)
kill -INT "$watch"
status=0
# Ends by itself or is ended after 10 s (then the time below fails the test).
for _ in $(seq 100); do
    kill -0 "$watch" 2>/dev/null || break
    sleep 0.1
done
kill "$watch" 2>/dev/null || true
wait "$watch" || status=$?
watch=""
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
[ "$elapsed_ms" -le 2000 ] || { cat "$work/watch.log" >&2; fail "Ctrl+C took $elapsed_ms ms, more than 2 s"; }
[ "$status" -eq 0 ] || { cat "$work/watch.log" >&2; fail "after Ctrl+C the exit status is $status, not 0"; }
echo "console-e2e: passed (Ctrl+C ended it in $elapsed_ms ms)"
