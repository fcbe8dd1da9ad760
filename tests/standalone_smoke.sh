#!/usr/bin/env bash
# The standalone app opens its window under a bare X server with no audio
# device, and quits cleanly (exit status 0) on SIGTERM and on SIGINT.
set -euo pipefail
app="$1"

workdir=$(mktemp -d)
export HOME="$workdir"          # keep the test's settings file out of the user's home
export JACK_DEFAULT_SERVER="vexora-none-$$" # no JACK server: the app runs without a timeline
trap 'kill $xvfb_pid 2>/dev/null || true; rm -rf "$workdir"' EXIT

display=":$((100 + RANDOM % 800))"
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp > "$workdir/xvfb.log" 2>&1 &
xvfb_pid=$!
export DISPLAY="$display"
for _ in $(seq 50); do xwininfo -root > /dev/null 2>&1 && break; sleep 0.1; done

for sig in TERM INT; do
    "$app" > "$workdir/app.log" 2>&1 &
    pid=$!
    found=0
    for _ in $(seq 100); do
        if xwininfo -root -tree 2>/dev/null | grep -q '"Vexora Tempolis"'; then found=1; break; fi
        sleep 0.1
    done
    if [ $found != 1 ]; then
        echo "FAIL: no window appeared"; cat "$workdir/app.log"; kill -9 $pid; exit 1
    fi
    kill -s $sig $pid
    status=0
    for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
    if kill -0 $pid 2>/dev/null; then echo "FAIL: still running 10 s after SIG$sig"; kill -9 $pid; exit 1; fi
    wait $pid || status=$?
    if [ $status != 0 ]; then echo "FAIL: exit status $status after SIG$sig"; cat "$workdir/app.log"; exit 1; fi
    if ! grep -q filterState "$HOME/.config/Vexora Tempolis.settings"; then
        echo "FAIL: SIG$sig quit without saving the plug-in state"; exit 1
    fi
    rm -f "$HOME/.config/Vexora Tempolis.settings"
    echo "ok: window shown, SIG$sig quit cleanly"
done
