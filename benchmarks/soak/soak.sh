#!/usr/bin/env bash
# Soak run of one master instance, inside a private network namespace.
#   benchmarks/soak/soak.sh [SECONDS]      (default 600: ten minutes)
#
# A test host loops the transport over a song of eight sections at real-time
# pace (show links to an OSC receiver), while 100 simulated phones poll /state
# and /messages and post chat messages, and 20 slaves follow on the relay.
# Prints crashes, show links expected / received / doubled, relay messages
# lost and doubled, the host's RSS and open descriptors at start, after the
# warm-up (first minute, or a tenth of a shorter run) and at the end, and the
# phones' latencies. Fails when the host crashed, a show link or relay message
# was lost or doubled, RSS grew 5 % or more after the warm-up, or descriptors
# grew. Not run by CI.
# VEXORA_SOAK_TRACE=FOLDER keeps a line per show link from both ends there.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds="${1:-600}"

if [ -z "${VEXORA_SOAK_IN_NETNS:-}" ]; then
    scripts/deps.sh test
    scripts/build.sh --target VexoraSoakHost -DVEXORA_BENCHMARKS=ON
    VEXORA_SOAK_IN_NETNS=1 exec scripts/netns.sh "$0" "$@"
fi

#==============================================================================
# From here on: inside the namespace.
host="${VEXORA_BUILD_DIR:-build}/benchmarks/VexoraSoakHost"
work="$(mktemp -d)"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
    wait 2> /dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

http_port=8765 relay_port=8766 osc_port=9000 slaves=20
warmup=$((seconds / 10 < 60 ? seconds / 10 : 60))

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
fds() { ls "/proc/$1/fd" | wc -l; }
wait_for() { # FILE WORD
    for _ in $(seq 300); do grep -q "$2" "$1" && return 0; sleep 0.1; done
    echo "soak: no '$2' in $1"; cat "$1" "$work/host.err"; exit 1
}

# VEXORA_SOAK_TRACE=FOLDER: the receiver's and the host's line per show link
# are kept there (osc.trace, host.err).
trace="${VEXORA_SOAK_TRACE:-}"
[ -z "$trace" ] || mkdir -p "$trace"
benchmarks/soak/osc_receiver.py "$osc_port" ${trace:+"$trace/osc.trace"} > "$work/osc.out" &
osc_pid=$!
pids+=($osc_pid)

"$host" "$http_port" "$relay_port" "$osc_port" "$slaves" "$seconds" > "$work/host.out" 2> "$work/host.err" &
host_pid=$!
wait_for "$work/host.out" ready

node benchmarks/soak/slaves.js "ws://127.0.0.1:$relay_port/relay" "$slaves" > "$work/slaves.out" &
slaves_pid=$!
pids+=($slaves_pid)
wait_for "$work/slaves.out" connected
wait_for "$work/host.out" playing

# The phones stop before the transport does, so that the last figures are
# taken with no request in flight.
python3 benchmarks/comms/phones.py "$http_port" --phones 100 --seconds $((seconds * 9 / 10)) --post-every 5 --label "100 phones" > "$work/phones.out" &
phones_pid=$!
pids+=($phones_pid)
started=$SECONDS

sleep 2
start_rss=$(rss_kb $host_pid) start_fds=$(fds $host_pid)
echo "soak: $seconds s, host pid $host_pid; start: RSS $start_rss kB, $start_fds descriptors"
sleep $((warmup - 2))
warm_rss=$(rss_kb $host_pid) warm_fds=$(fds $host_pid)
echo "soak: after $warmup s warm-up: RSS $warm_rss kB, $warm_fds descriptors"
while kill -0 $phones_pid 2> /dev/null && [ $((SECONDS - started)) -lt $((seconds - 3)) ]; do sleep 1; done
sleep 1
end_rss=$(rss_kb $host_pid) end_fds=$(fds $host_pid)
echo "soak: at the end: RSS $end_rss kB, $end_fds descriptors"

# The host stops its transport, waits for the last show links and prints its
# counts before it shuts down; the receivers stop counting then. The transport
# runs on for the last tenth after the phones stopped: wait for the whole run
# (the receivers stopped after a fixed 30 s once, and the last minute's show
# links counted as lost).
until grep -q '^fired' "$work/host.out"; do
    kill -0 $host_pid 2> /dev/null || break
    [ $((SECONDS - started)) -lt $((seconds + 60)) ] || { echo "soak: the host did not finish"; break; }
    sleep 0.2
done
sleep 0.5
kill -TERM "$slaves_pid" "$osc_pid"
status=0
wait $host_pid || status=$?
for pid in "${pids[@]}"; do wait "$pid" 2> /dev/null || true; done
pids=()

crossed=$(awk '/^crossed/ {print $2}' "$work/host.out")
fired=$(awk '/^fired/ {print $2}' "$work/host.out")
read -r _ received _ doubled < "$work/osc.out"
read -r _ slaves _ cue_min cue_max cue_total _ relay_doubled _ closed _ errors < <(tail -1 "$work/slaves.out")
relay_lost=$((crossed * slaves - cue_total))
osc_lost=$((crossed - (received - doubled)))
growth=$(awk -v a="$warm_rss" -v b="$end_rss" 'BEGIN { printf "%.2f", (b - a) * 100.0 / a }')

echo "==== soak figures ($seconds s)"
echo "crashes:               $([ $status = 0 ] && echo 0 || echo "1 (exit status $status)")"
echo "show links:            expected $crossed, fired $fired, received $received, doubled $doubled, lost $osc_lost"
echo "relay (cue messages):  expected $((crossed * slaves)) ($slaves slaves), received $cue_total (per slave $cue_min..$cue_max), doubled $relay_doubled, lost $relay_lost, connections closed $closed, errors $errors"
echo "RSS:                   start $start_rss kB, after warm-up $warm_rss kB, end $end_rss kB (growth after warm-up $growth %)"
echo "descriptors:           start $start_fds, after warm-up $warm_fds, end $end_fds"
echo "phones:                $(cat "$work/phones.out")"
[ -z "$trace" ] || cp "$work/host.err" "$trace/host.err"
[ -s "$work/host.err" ] && { echo "host stderr:"; grep -v '^fired ' "$work/host.err" | tail -20; }

ok=1
[ $status = 0 ] || ok=0
[ "$osc_lost" = 0 ] && [ "$doubled" = 0 ] && [ "$relay_lost" = 0 ] && [ "$relay_doubled" = 0 ] || ok=0
awk -v g="$growth" 'BEGIN { exit !(g < 5.0) }' || ok=0
[ "$end_fds" -le "$warm_fds" ] || ok=0
if [ $ok = 1 ]; then echo "soak: PASS"; else echo "soak: FAIL"; exit 1; fi
