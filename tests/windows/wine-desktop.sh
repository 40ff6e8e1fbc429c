# Sourced by the Windows tests that show windows under Wine on an X server of their own.
#
#   wait_for SECONDS WHAT COMMAND...   runs COMMAND every 0.1 s until it succeeds; after
#                                      SECONDS calls the test's own `fail` with "no WHAT ..."
#   start_wine_display WORK    an X server of the test's own (1280 x 800) with openbox on it,
#                              their files in WORK; sets wm_pid, calls `fail` when either
#                              does not come up
#   end_wine_display           ends what start_wine_display started, and the prefix's desktop
#                              process on that display
#   end_wine_desktop DISPLAY   ends Wine's desktop process (explorer.exe) of this WINEPREFIX
#                              that runs for DISPLAY, or with an empty DISPLAY any of them
#
# The prefix's desktop process is started with the session, without a display; programs
# started after it would find no window driver. Ending it (by its process id, only the one
# of this test's prefix) lets the first program started on the test's display bring up one
# there; at the end that one is ended too.
end_wine_desktop() {
    local environ pid
    for environ in /proc/[0-9]*/environ; do
        pid="${environ#/proc/}"
        pid="${pid%/environ}"
        # Processes come and go meanwhile: one that has gone is no match.
        { tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null | grep -q 'explorer\.exe' || continue
        { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
        if [ -n "$1" ]; then { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -qxF "DISPLAY=$1" || continue; fi
        kill "$pid" 2>/dev/null || true
        for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    done
}

wait_for() {  # seconds, description, command...
    local seconds="$1" what="$2" deadline
    shift 2
    deadline=$((SECONDS + seconds))
    until "$@" >/dev/null 2>&1; do
        [ $SECONDS -lt $deadline ] || fail "no $what within $seconds s"
        sleep 0.1
    done
}

start_wine_display() {
    start_x_server 1280x800x24 "$1/x" || fail "no X server"
    openbox --sm-disable >"$1/openbox.log" 2>&1 &
    wm_pid=$!
    wait_for 30 "window manager" xdotool get_num_desktops
}

end_wine_display() {
    if [ -n "$x_server_pid" ]; then end_wine_desktop "$DISPLAY"; fi
    if [ -n "$wm_pid" ]; then
        kill "$wm_pid" 2>/dev/null || true
        wait "$wm_pid" 2>/dev/null || true
    fi
    stop_x_server
}
