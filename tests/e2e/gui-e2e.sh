#!/usr/bin/env bash
# The real Pendra window under Xvfb with two simulated collectors: "Synchronize all" is
# pressed from the keyboard, the "finished" box answered, the output files checked, and a
# screenshot saved. Skips (77) where no X server can be started.
set -euo pipefail
pendra="$1"; velsim="$2"; outdir="$3"
for tool in xvfb-run xdotool xwd convert openbox; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

work="$(mktemp -d -t pendra-gui-XXXXXX)"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/config"
mkdir -p "$HOME/myData" "$XDG_CONFIG_HOME/pendra"
map="$XDG_CONFIG_HOME/pendra/ports.map"

printf 'normal 0 60CB21C9 4006381333931\nnormal 1 60CB21D4 96385074\n' > "$work/usb.txt"
printf 'app 37 60CB8A01 81 9783161484100\nnormal 49 60CB8C00 NOTE 7\n' > "$work/bt.txt"
"$velsim" --identity QVBAA1B2C3 --version V1.0025 --records "$work/usb.txt" --map "$map" --com 5 \
    --name "QuorVex VEL USB collector" > "$work/sim1.out" &
pids+=("$!")
"$velsim" --identity QVGB456789 --version V12.035 --records "$work/bt.txt" --map "$map" --com 7 \
    --name "Bluetooth serial port" > "$work/sim2.out" &
pids+=("$!")
for _ in $(seq 1 100); do [ "$(wc -l < "$map" 2>/dev/null || echo 0)" -ge 2 ] && break; sleep 0.05; done

# Qt and X keep caches for the life of the process: no leak check for the window program.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
export PENDRA_BIN="$pendra" OUTDIR="$outdir" WORK="$work"
status=0
xvfb-run -a -s "-screen 0 1000x560x24" bash -c '
    set -u
    openbox > "$WORK/openbox.out" 2>&1 &   # a window manager, so focus follows activation
    sleep 0.5
    "$PENDRA_BIN" > "$WORK/pendra.out" 2>&1 &
    app=$!
    win=$(timeout 15 xdotool search --sync --name "^Pendra V1.03$" | head -1)
    [ -n "$win" ] || { echo "no window"; kill $app; exit 1; }
    # Both collectors connected: their settings files appear.
    for _ in $(seq 1 150); do
        [ -f "$XDG_CONFIG_HOME/pendra/QVBAA1B2C3.vel" ] && [ -f "$XDG_CONFIG_HOME/pendra/QVGB456789.vel" ] && break
        sleep 0.1
    done
    sleep 0.5
    xdotool windowmove --sync "$win" 12 30 2>/dev/null || true
    xdotool windowactivate --sync "$win"
    # Every log line written on the GUI thread gives the log pane the focus; from there Tab
    # goes to "Synchronize selected", then "Synchronize all".
    xdotool key Tab Tab space
    box=$(timeout 20 xdotool search --sync --name "^Pendra$" | head -1)
    [ -n "$box" ] || { echo "no finished box"; kill $app; exit 1; }
    sleep 0.3
    xwd -root -silent | convert xwd:- "$OUTDIR/gui-e2e-finished.png"
    xdotool windowactivate --sync "$box"
    xdotool key Return
    sleep 0.5
    xwd -root -silent | convert xwd:- "$OUTDIR/gui-e2e.png"
    xdotool windowactivate --sync "$win"
    xdotool key Escape
    for _ in $(seq 1 100); do kill -0 $app 2>/dev/null || break; sleep 0.1; done
    if kill -0 $app 2>/dev/null; then echo "Esc did not close the window"; kill $app; exit 1; fi
    wait $app
' || status=$?
[ "$status" = 0 ] || { echo "GUI run failed ($status)"; cat "$work/pendra.out"; exit 1; }

files=$(find "$HOME/myData" -type f | sort)
expected_usb=$'4006381333931\r\n96385074\r\n'
expected_bt=$'9783161484100;1\r\nNOTE 7\r\n'
usb=$(find "$HOME/myData" -name 'QVBAA1B2C3_*.txt')
bt=$(find "$HOME/myData" -name 'QVGB456789_*.txt')
[ -n "$usb" ] && [ -n "$bt" ] || { echo "output files missing: $files"; exit 1; }
[ "$(cat "$usb"; printf x)" = "${expected_usb}x" ] || { echo "wrong USB output:"; cat -A "$usb"; exit 1; }
[ "$(cat "$bt"; printf x)" = "${expected_bt}x" ] || { echo "wrong Bluetooth output:"; cat -A "$bt"; exit 1; }
echo "GUI end to end: passed; screenshots in $outdir"
