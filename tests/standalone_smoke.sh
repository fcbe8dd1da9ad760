#!/usr/bin/env bash
# The standalone app opens its window under a bare X server with no audio
# device, and quits cleanly (exit status 0) on SIGTERM and on SIGINT; with its
# settings folder read-only it still starts and quits cleanly, and the show
# saved there before is kept as it was, and the app says it cannot save.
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

# Starts the app in the background (pid in $pid); with "read-only" its
# settings folder cannot be written, also for root (a read-only bind mount in
# a mount namespace of its own).
start_app() {
    if [ "${1:-}" = read-only ] && [ "$(id -u)" = 0 ]; then
        unshare -m sh -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && exec "$2"' sh "$HOME/.config" "$app" > "$workdir/app.log" 2>&1 &
    elif [ "${1:-}" = read-only ]; then
        chmod 555 "$HOME/.config"
        "$app" > "$workdir/app.log" 2>&1 &
    else
        "$app" > "$workdir/app.log" 2>&1 &
    fi
    pid=$!
}

wait_for_window() {
    for _ in $(seq 100); do
        if xwininfo -root -tree 2>/dev/null | grep -q '"Vexora Tempolis"'; then return 0; fi
        sleep 0.1
    done
    echo "FAIL: no window appeared"; cat "$workdir/app.log"; kill -9 $pid; exit 1
}

quit_app() { # SIGNAL
    kill -s "$1" $pid
    status=0
    for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
    if kill -0 $pid 2>/dev/null; then echo "FAIL: still running 10 s after SIG$1"; kill -9 $pid; exit 1; fi
    wait $pid || status=$?
    if [ $status != 0 ]; then echo "FAIL: exit status $status after SIG$1"; cat "$workdir/app.log"; exit 1; fi
}

for sig in TERM INT; do
    start_app
    wait_for_window
    quit_app $sig
    if ! grep -q filterState "$HOME/.config/Vexora Tempolis.settings"; then
        echo "FAIL: SIG$sig quit without saving the plug-in state"; exit 1
    fi
    [ $sig = INT ] || rm -f "$HOME/.config/Vexora Tempolis.settings"
    echo "ok: window shown, SIG$sig quit cleanly"
done

# The settings saved by the last run stay as they are when the folder turns read-only.
settings="$HOME/.config/Vexora Tempolis.settings"
before=$(sha256sum < "$settings")
start_app read-only
wait_for_window
quit_app TERM
chmod 755 "$HOME/.config"
if [ "$(sha256sum < "$settings")" != "$before" ]; then echo "FAIL: the saved settings changed in a read-only folder"; exit 1; fi
if ! grep -q "Settings not saved: .* is read-only" "$workdir/app.log"; then
    echo "FAIL: the app did not say that its settings folder is read-only"; cat "$workdir/app.log"; exit 1
fi
echo "ok: read-only settings folder: started, quit cleanly, saved show kept"
exit 0
