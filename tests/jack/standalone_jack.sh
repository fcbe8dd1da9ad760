#!/usr/bin/env bash
# The standalone app follows a JACK transport. The app starts under a bare X
# server with a show in its settings (two sections at 90 BPM in 3/4, an OSC
# target on loopback); a JACK server then starts on its dummy backend and the
# app opens it as its audio device. A peer client is the timebase master
# (90 BPM, 3/4), rolls the transport through both sections, jumps back over
# the first and stops, and records the app's output. Checked: each cue starts at its frame (within
# one block), the OSC receiver gets each section's show link once per pass,
# /state follows the transport, OSC control commands (oscsend) locate, roll
# and stop it, the app returns to a restarted server, and it
# quits cleanly.
#   standalone_jack.sh APP SEED_TOOL JACK_PEER
set -euo pipefail

# The app serves on the fixed comms and relay ports, which processors in other
# tests running at the same time may hold: run in a network namespace of this
# test's own (JACK and X talk over files, not the network).
if [ -z "${VEXORA_JACK_TEST_NETNS:-}" ]; then
    export VEXORA_JACK_TEST_NETNS=1
    exec unshare --net bash -c 'ip link set lo up && ip route add 224.0.0.0/4 dev lo src 127.0.0.1 && exec "$0" "$@"' "$0" "$@"
fi

app="$1"
seed="$2"
peer_bin="$3"

rate=48000
period=256
osc_port=9107
control_port=8767
http="http://127.0.0.1:8765"

workdir=$(mktemp -d)
export HOME="$workdir" # the app's settings and library live in this test's home
# A server of this test's own: JACK's sockets are files, shared across
# network namespaces with anything else on the machine.
export JACK_DEFAULT_SERVER="vexora-test-$$"
export JACK_NO_START_SERVER=1

pids=()
cleanup()
{
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2> /dev/null || true; done
    for _ in $(seq 50); do
        local alive=0 pid
        for pid in "${pids[@]}"; do kill -0 "$pid" 2> /dev/null && alive=1; done
        [ $alive = 0 ] && break
        sleep 0.1
    done
    kill -9 "${pids[@]}" 2> /dev/null || true
    wait 2> /dev/null || true
    rm -rf "$workdir"
}
trap cleanup EXIT

fail()
{
    echo "FAIL: $*"
    for log in jackd jackd-again app osc peer; do
        [ -s "$workdir/$log.log" ] && { echo "--- $log.log"; tail -n 40 "$workdir/$log.log"; }
    done
    exit 1
}

# until SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds.
until_true()
{
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ $SECONDS -ge $deadline ] && return 1
        sleep 0.1
    done
}

# start_jack LOG: the JACK server on its dummy backend. In sync mode each cycle
# waits for every client, so a busy machine slows the transport down instead
# of making clients skip cycles.
jackd_pid=""
start_jack()
{
    jackd --no-realtime --sync --timeout 4000 -n "$JACK_DEFAULT_SERVER" -d dummy -r $rate -p $period > "$workdir/$1" 2>&1 &
    jackd_pid=$!
    pids+=($jackd_pid)
    until_true 20 bash -c 'jack_lsp 2> /dev/null | grep -q "^system:playback_1$"' || fail "the JACK server did not start"
}

app_on_jack() { jack_lsp 2> /dev/null | grep -q "^Vexora Tempolis:out_1$"; }

#------------------------------------------------------------------------------
# The show: two recordings in the library, two markers, one OSC target.
library="$HOME/.config/Vexora/Tempolis/sections"
mkdir -p "$library"
python3 - "$library" << 'EOF'
import struct, sys, wave
# A quarter second at a constant half level: the cue is loud from its first sample.
for name in ("Verse", "Chorus"):
    with wave.open(f"{sys.argv[1]}/{name}.wav", "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(struct.pack("<h", 16384) * 12000)
EOF

# Bar b (zero-based) at 90 BPM in 3/4 starts at 2b seconds.
cat > "$workdir/state.xml" << EOF
<TempolisState>
  <Setlist activeSong="0">
    <Song name="Jack Show">
      <Marker name="Verse" bars="4" position="8" bpm="90" timeSig="3" countIn="1"/>
      <Marker name="Chorus" bars="8" position="16" bpm="90" timeSig="3" countIn="1"/>
    </Song>
  </Setlist>
  <OscTargets>
    <Target index="0" enabled="1" type="0" label="Lights" ip="127.0.0.1" port="$osc_port" address="/vexora/cue"/>
  </OscTargets>
  <StageControl oscEnabled="1" oscPort="$control_port"/>
</TempolisState>
EOF
"$seed" "$workdir/state.xml" "$HOME/.config/Vexora Tempolis.settings" || fail "could not seed the settings"

oscdump -L $osc_port > "$workdir/osc.log" 2>&1 &
pids+=($!)

#------------------------------------------------------------------------------
# The app under a bare X server.
display=":$((100 + RANDOM % 800))"
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp > "$workdir/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY="$display"
until_true 10 xwininfo -root > /dev/null 2>&1 || fail "no X server"

"$app" > "$workdir/app.log" 2>&1 &
app_pid=$!
pids+=($app_pid)

state() { curl -s --max-time 2 "$http/state" || true; }
state_has() { state | grep -q "$1"; }

until_true 30 state_has '"songName":"Jack Show"' || fail "the app did not load the show: $(state)"

# JACK starts after the app, as for a user who reads "No timeline: start a
# JACK transport": the app finds the server and moves its audio onto it.
start_jack jackd.log
until_true 20 app_on_jack || fail "the app did not open JACK as its audio device"

#------------------------------------------------------------------------------
# The peer: timebase master and recorder, driven line by line.
mkfifo "$workdir/to-peer" "$workdir/from-peer"
"$peer_bin" vexora-test-peer < "$workdir/to-peer" > "$workdir/from-peer" 2> "$workdir/peer.log" &
pids+=($!)
exec 3> "$workdir/to-peer" 4< "$workdir/from-peer"
answer=""
peer() # COMMAND: sends it and leaves the answer in $answer
{
    echo "$1" >&3
    read -r -t 90 answer <&4 || fail "no answer from the peer to: $1"
}
read -r -t 10 answer <&4 && [ "$answer" = ready ] || fail "the peer did not start: $answer"

peer "connect Vexora Tempolis:out_1"
[ "$answer" = ok ] || fail "cannot record the app's output"
peer "period"
[ "$answer" = $period ] || fail "unexpected period"
peer "tempo 90 3 4"
peer "locate 0"
[ "$answer" = ok ] || fail "the transport did not move: locate 0"

# The master's tempo reaches the app while the transport stands still.
until_true 20 state_has '"bpm":90.0' || fail "the app did not take the master's tempo: $(state)"
state_has '"playing":false' || fail "playing before the transport rolls: $(state)"

# Pass 1: roll through both sections.
peer "start"
until_true 20 state_has '"currentSection":"Verse"' || fail "/state never showed the Verse while rolling: $(state)"
s=$(state)
echo "$s" | grep -q '"playing":true' || fail "/state not playing while rolling: $s"
echo "$s" | grep -q '"bpm":90.0' || fail "/state lost the tempo: $s"
peer "wait 17.5"
[[ $answer == at* ]] || fail "the transport did not reach 17.5 s"
until_true 5 state_has '"currentSection":"Chorus"' || fail "/state never showed the Chorus: $(state)"

# Pass 2: jump back to 4 s while rolling; the Verse cues and fires again.
peer "locate 4"
[ "$answer" = ok ] || fail "the transport did not move: locate 4"
peer "wait 9.5"
[[ $answer == at* ]] || fail "the transport did not reach 9.5 s after the jump"

# Stop: /state follows.
peer "stop"
until_true 5 state_has '"playing":false' || fail "/state still playing after the transport stopped: $(state)"

#------------------------------------------------------------------------------
# Cue starts, in transport frames. A cue sounds one block after the block in
# which its start falls: lead 4 beats at 90 BPM before each section.
verse_start=$(( (8 * 3 - 8) * rate / 3 ))   # 8 s - 8/3 s
chorus_start=$(( (16 * 3 - 8) * rate / 3 )) # 16 s - 8/3 s
expected=("$verse_start" "$chorus_start" "$verse_start")

echo "onsets" >&3
onsets=()
while read -r -t 10 word frame level <&4; do
    [ "$word" = end ] && break
    onsets+=("$frame")
done
echo "cue starts heard at frames: ${onsets[*]:-none} (expected ${expected[*]}, up to one block of $period later)"
[ ${#onsets[@]} = ${#expected[@]} ] || fail "heard ${#onsets[@]} cue starts, expected ${#expected[@]}"
for i in "${!expected[@]}"; do
    late=$((onsets[i] - expected[i]))
    if [ $late -lt 0 ] || [ $late -gt $period ]; then
        fail "cue $i started at frame ${onsets[i]}, expected ${expected[i]} to $((expected[i] + period))"
    fi
done

# Show links: Verse, Chorus, then Verse again after the jump, each once.
until_true 5 bash -c '[ "$(grep -c /vexora/cue "$0")" -ge 3 ]' "$workdir/osc.log" || true
links=$(grep /vexora/cue "$workdir/osc.log" | grep -o '"Verse"\|"Chorus"' | tr '\n' ' ' || true)
echo "show links received: $links"
[ "$links" = '"Verse" "Chorus" "Verse" ' ] || fail "show links were: ${links:-none}"

#------------------------------------------------------------------------------
# The control surfaces move the transport: locate to a section (by name and by
# marker number), play and stop, each sent with oscsend.
transport_is() # STATE FRAME|any
{
    peer "where"
    local state frame
    read -r state frame <<< "$answer"
    [ "$state" = "$1" ] && { [ "$2" = any ] || [ "$frame" = "$2" ]; }
}
control() { oscsend 127.0.0.1 $control_port "$@" || fail "oscsend failed: $*"; }

control /vexora/transport/locate s Chorus
until_true 10 transport_is stopped $((16 * rate)) || fail "locate Chorus left the transport at: $answer"
control /vexora/transport/locate i 0
until_true 10 transport_is stopped $((8 * rate)) || fail "locate 0 left the transport at: $answer"
control /vexora/transport/play
until_true 10 transport_is rolling any || fail "play left the transport: $answer"
until_true 10 state_has '"playing":true' || fail "/state did not follow the transport started over OSC: $(state)"
control /vexora/transport/stop
until_true 10 transport_is stopped any || fail "stop left the transport: $answer"
until_true 10 state_has '"playing":false' || fail "/state did not follow the transport stopped over OSC: $(state)"
echo "transport moved by OSC: locate by name and number, play, stop"

echo quit >&3

#------------------------------------------------------------------------------
# The server goes away and comes back: the app survives, returns to JACK and
# follows the new server's transport.
kill "$jackd_pid"
wait "$jackd_pid" 2> /dev/null || true
kill -0 $app_pid 2> /dev/null || fail "the app died with the JACK server"
until_true 10 state_has '"playing":false' || fail "/state still playing without a server: $(state)"
start_jack jackd-again.log
until_true 20 app_on_jack || fail "the app did not return to the restarted JACK server"
echo play | jack_transport > /dev/null 2>&1
until_true 10 state_has '"playing":true' || fail "/state not following the restarted server's transport: $(state)"
# This server has no timebase master: the tempo stays the last one a master gave.
state_has '"bpm":90.0' || fail "/state lost the last known tempo: $(state)"
echo stop | jack_transport > /dev/null 2>&1

kill -TERM $app_pid
until_true 10 bash -c "! kill -0 $app_pid 2> /dev/null" || fail "the app did not quit on SIGTERM"
status=0
wait $app_pid || status=$?
[ $status = 0 ] || fail "the app exited with status $status"

echo "ok: cues on the transport's frames, one show link per section and pass, /state followed"
