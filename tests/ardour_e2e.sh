#!/usr/bin/env bash
# The plug-in in a real DAW: Ardour 7's Lua session tool with its dummy
# backend, inside the test run's private network namespace.
#   1. Install the plug-ins into a temporary home (scripts/install.sh), index
#      the VST3, write a voice library and the show's state for each format
#      with VexoraPresetWriter (the plug-in's own state code).
#   2. Build the session: tempo and metre, the VST3 on an audio track and the
#      LV2 on a MIDI track. The LV2 loads its show from a preset Ardour
#      applies; Ardour 7.3 hangs applying a VST3 preset to a JUCE plug-in, so
#      the VST3's show goes into the saved session's plug-in state (the same
#      .vstpreset container), which Ardour restores when it opens the session.
#   3. Export each track offline: every cue must start at its exact sample.
#      Ardour 7.3's Lua tool sometimes crashes in its own export teardown
#      after writing the file, so a run is judged by the files and retried at
#      most twice.
#   4. Roll the session in real time: an OSC receiver per instance must get
#      each section's show link once, and the crew server's /state must follow
#      the play head.
#
#   ardour_e2e.sh INSTALL_SCRIPT ARTEFACTS_DIR PRESET_WRITER
# VEXORA_E2E_KEEP=1 keeps the work folder (session, logs, exports).
set -euo pipefail
install_script="$1"
artefacts="$2"
preset_writer="$3"
here="$(cd "$(dirname "$0")" && pwd)"

started=$(date +%s)
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    if [ -n "${VEXORA_E2E_KEEP:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

export HOME="$work/home"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME
mkdir -p "$HOME"
export LV2_PATH="$HOME/.lv2:/usr/lib/lv2"

tempo=100
metre=3
lead_beats=4 # the plug-in's default
block=512
seconds=17.4
vst3_show="Vexora E2E VST3"
lv2_show="Vexora E2E LV2"
vst3_osc_port=39001
lv2_osc_port=39002
check="/usr/bin/python3 $here/ardour/check_e2e.py"
lua() { stdbuf -oL timeout "$1" ardour7-lua "$2"; }

# 1. Plug-ins, voice library, show states -------------------------------------
# The test's own recordings only: no default voices (no counts in the cues).
"$install_script" --no-voices --from "$artefacts" > "$work/install.log"
# Ardour trusts its VST3 index only when the index is newer than the bundle.
find "$HOME/.vst3" -exec touch -d '-1 minute' {} +
LD_LIBRARY_PATH=/usr/lib/ardour7 /usr/lib/ardour7/ardour-vst3-scanner -q "$HOME/.vst3/Vexora Tempolis.vst3"

sections="$HOME/.config/Vexora/Tempolis/sections"
mkdir -p "$sections"
# Steady 0.5 from the first sample: a cue's start is its first loud sample.
/usr/bin/python3 - "$sections" <<'PY'
import struct, sys, wave
for name, seconds in [("Intro", 0.3), ("Verse", 0.3), ("Chorus", 0.3), ("Outro", 0.5)]:
    with wave.open("%s/%s.wav" % (sys.argv[1], name), "wb") as w:
        w.setnchannels(1); w.setsampwidth(2); w.setframerate(48000)
        frames = int(seconds * 48000)
        w.writeframes(struct.pack("<%dh" % frames, *([16384] * frames)))
PY

# The same show for both, each firing its show links at its own OSC receiver.
for show in "$vst3_show:$vst3_osc_port" "$lv2_show:$lv2_osc_port"; do
    name="${show%:*}"
    sed "s/SONG_NAME/$name/" "$here/ardour/show.xml" > "$work/$name.xml"
    "$preset_writer" "$work/$name.xml" "$name" "$work/presets" --osc "127.0.0.1:${show##*:}"
done
cp -R "$work/presets/${lv2_show// /_}.lv2" "$HOME/.lv2/"

# A 32-bit float WAV export, so the check reads the exact samples.
mkdir -p "$HOME/.config/ardour7/export"
cp "$here/ardour/vexora-float.format" "$here/ardour/vexora-float.preset" "$HOME/.config/ardour7/export/"

export VEXORA_E2E_SESSION="$work/session"
export VEXORA_E2E_TEMPO=$tempo VEXORA_E2E_METRE=$metre VEXORA_E2E_BLOCK=$block VEXORA_E2E_SECONDS=$seconds
export VEXORA_E2E_FORMAT=0b8b3d52-27a7-4c55-a1f6-7e0a7a11c0de
export VEXORA_E2E_LV2_PRESET="$lv2_show"
export VEXORA_E2E_STATE_URL=http://127.0.0.1:8765/state

# 2. The session ----------------------------------------------------------------
status=0
lua 120 "$here/ardour/session.lua" > "$work/session.log" 2>&1 || status=$?
grep '^E2E ' "$work/session.log" || true
grep -q '^E2E session saved' "$work/session.log" || { echo "FAIL: no session (exit status $status)"; tail -30 "$work/session.log"; exit 1; }
$check inject "$VEXORA_E2E_SESSION/vexora-e2e.ardour" "$work/presets/$vst3_show.vstpreset"

# 3. Offline export ---------------------------------------------------------------
exported=0
for attempt in 1 2 3; do
    export VEXORA_E2E_EXPORT="$work/export-$attempt"
    status=0
    lua 120 "$here/ardour/export.lua" > "$work/export-$attempt.log" 2>&1 || status=$?
    grep '^E2E ' "$work/export-$attempt.log" || true
    if [ -s "$VEXORA_E2E_EXPORT/vst3/export.wav" ] && [ -s "$VEXORA_E2E_EXPORT/lv2/export.wav" ] \
        && grep -q '^E2E exported lv2' "$work/export-$attempt.log"; then
        [ $status = 0 ] || echo "note: Ardour's Lua tool exited with $status after writing the exports"
        exported=1
        break
    fi
    echo "attempt $attempt: no complete export (exit status $status)"
    tail -20 "$work/export-$attempt.log"
done
[ $exported = 1 ] || { echo "FAIL: no complete export in three attempts"; exit 1; }

for format in vst3 lv2; do
    $check export "$VEXORA_E2E_EXPORT/$format/export.wav" "$work/$vst3_show.xml" "$tempo" "$lead_beats" "$block" "$sections"
done

# 4. Real-time roll -----------------------------------------------------------------
oscdump -L "$vst3_osc_port" > "$work/osc-vst3.log" 2>&1 &
pids+=($!)
oscdump -L "$lv2_osc_port" > "$work/osc-lv2.log" 2>&1 &
pids+=($!)
for port in "$vst3_osc_port" "$lv2_osc_port"; do
    for _ in $(seq 50); do ss -lun | grep -q ":$port " && break; sleep 0.1; done
done

status=0
lua 120 "$here/ardour/roll.lua" > "$work/roll.log" 2>&1 || status=$?
grep -q '^E2E ROLL DONE' "$work/roll.log" || { echo "FAIL: the roll did not finish (exit status $status)"; tail -30 "$work/roll.log"; exit 1; }
sleep 0.5 # the last datagrams

$check osc "$work/osc-vst3.log" "$work/$vst3_show.xml"
$check osc "$work/osc-lv2.log" "$work/$lv2_show.xml"
$check state "$work/roll.log" "$tempo" "$metre"

echo "ok: Ardour end to end in $(( $(date +%s) - started )) s"
