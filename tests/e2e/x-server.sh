# Sourced by the X11 test scripts: a private X server (Xvfb) for one test.
#
#   start_x_server SCREEN FOLDER   starts Xvfb with one screen of SCREEN (e.g. 1280x800x24),
#                                  keeping its files in FOLDER; on success DISPLAY and
#                                  XAUTHORITY are exported and x_server_pid is set
#   stop_x_server                  ends that server (and so every client left on it)
#
# The server picks a free display number itself (-displayfd), so tests running side by side
# never race for one, and it admits only clients holding its own cookie. Nothing else on
# the machine is touched.
x_server_pid=""

start_x_server() {
    local screen="$1" folder="$2" cookie number="" deadline=$((SECONDS + 30))
    mkdir -p "$folder"
    cookie="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
    # The server reads every cookie of its file whatever display the entry names.
    xauth -q -f "$folder/server-auth" add :0 . "$cookie" 2>/dev/null || return 1
    Xvfb -displayfd 3 -auth "$folder/server-auth" -nolisten tcp -screen 0 "$screen" \
        3> "$folder/display" > "$folder/xvfb.log" 2>&1 &
    x_server_pid=$!
    # The number is written once the server accepts connections.
    while [ -z "$number" ]; do
        number="$(head -n 1 "$folder/display" 2>/dev/null | tr -dc 0-9)"
        if [ -z "$number" ]; then
            if ! kill -0 "$x_server_pid" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
                echo "Xvfb did not start:"; cat "$folder/xvfb.log"
                stop_x_server
                return 1
            fi
            sleep 0.05
        fi
    done
    export DISPLAY=":$number" XAUTHORITY="$folder/Xauthority"
    xauth -q -f "$XAUTHORITY" add "$DISPLAY" . "$cookie" 2>/dev/null
}

stop_x_server() {
    [ -n "$x_server_pid" ] || return 0
    kill "$x_server_pid" 2>/dev/null
    wait "$x_server_pid" 2>/dev/null
    x_server_pid=""
}
