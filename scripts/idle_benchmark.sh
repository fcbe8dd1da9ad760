#!/usr/bin/env bash
# What the standalone costs while it idles: the CPU time of its process over a
# period, as a share of one core, with its window shown and with it unmapped
# (hidden, so nothing is drawn; the standalone has no way to close its window
# and keep running). Then how often it reads the machine's addresses, counted
# as the netlink sockets getifaddrs opens, over 20 traced seconds.
# Runs under a bare X server inside a private network namespace, with HOME in
# a scratch folder (no settings, no library of the user's).
#   scripts/idle_benchmark.sh APP [SECONDS]
set -euo pipefail

case "${1:-}" in
    -h | --help | "")
        cat << 'EOF2'
Usage: scripts/idle_benchmark.sh APP [SECONDS]

Prints what the standalone APP costs while it idles: the CPU time of its
process over SECONDS (default 60) as a share of one core, with its window
shown and with it hidden, then how often it reads the machine's addresses.
Runs under a bare X server inside a private network namespace, with HOME in
a scratch folder. Changes nothing.
  e.g. scripts/idle_benchmark.sh "build/VexoraTempolis_artefacts/Release/Standalone/Vexora Tempolis"
EOF2
        [ -n "${1:-}" ] && exit 0 || exit 2
        ;;
esac

app="$(realpath "$1")"
seconds="${2:-60}"

if [ -z "${VEXORA_BENCH_IN_NETNS:-}" ]; then
    export VEXORA_BENCH_IN_NETNS=1
    exec "$(dirname "$0")/netns.sh" "$0" "$@"
fi

workdir=$(mktemp -d)
export HOME="$workdir"
app_pid=""
xvfb_pid=""
cleanup()
{
    [ -n "$app_pid" ] && kill "$app_pid" 2> /dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2> /dev/null || true
    rm -rf "$workdir"
}
trap cleanup EXIT

display=":$((100 + RANDOM % 800))"
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp > "$workdir/xvfb.log" 2>&1 &
xvfb_pid=$!
export DISPLAY="$display"
for _ in $(seq 50); do xwininfo -root > /dev/null 2>&1 && break; sleep 0.1; done

find_window()
{
    for _ in $(seq 100); do
        window=$(xwininfo -root -tree 2> /dev/null | awk '/"Vexora Tempolis": \(/ { print $1; exit }')
        [ -n "$window" ] && return 0
        sleep 0.1
    done
    echo "no window appeared" >&2
    exit 1
}

# CPU seconds (user + system) the process has used so far.
cpu_seconds()
{
    awk -v tck="$(getconf CLK_TCK)" '{ printf "%.2f\n", ($14 + $15) / tck }' "/proc/$1/stat"
}

# CPU share of one core over the period, in percent.
measure()
{
    local before after
    before=$(cpu_seconds "$app_pid")
    sleep "$seconds"
    after=$(cpu_seconds "$app_pid")
    awk -v a="$before" -v b="$after" -v s="$seconds" 'BEGIN { printf "%.2f", (b - a) / s * 100 }'
}

"$app" > "$workdir/app.log" 2>&1 &
app_pid=$!
find_window
sleep 5 # start-up done: the server threads, the first paint

open=$(measure)
xdotool windowunmap "$window"
sleep 2
hidden=$(measure)

# The address reads, with the window shown again.
xdotool windowmap "$window"
sleep 2
trace_seconds=20
timeout -s INT "$trace_seconds" strace -f -p "$app_pid" -e trace=socket -o "$workdir/trace" 2> /dev/null || true
reads=$(awk -v n="$(grep -c "AF_NETLINK" "$workdir/trace" || true)" -v s="$trace_seconds" 'BEGIN { printf "%.2f", n / s }')

kill -TERM "$app_pid"
wait "$app_pid" || true
app_pid=""

echo "idle CPU over ${seconds} s, share of one core: window open ${open}%, window hidden ${hidden}%"
echo "address reads per second (window open): ${reads}"
