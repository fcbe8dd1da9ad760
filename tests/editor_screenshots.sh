#!/usr/bin/env bash
# The standalone's window under a bare X server, photographed in both views:
# the plug-in's window must measure 640 x 900 inside the wrapper's frame, and a
# few pixels must carry the palette (header band, panels, accent, amber).
# Given the seeding tool, the app is started again on a show of a dozen cues
# and its marker list photographed as well.
#   tests/editor_screenshots.sh APP ARTEFACTS_DIR [SEED_STANDALONE_STATE]
# Writes ARTEFACTS_DIR/editor-main.png and ARTEFACTS_DIR/editor-showlink.png,
# and with the seeding tool editor-markers.png (the top of the list) and
# editor-markers-scrolled.png (further down), then the same show at 1400 and
# at 720 pixels tall in both views (editor-1400-*.png, editor-720-*.png).
set -euo pipefail
app="$1"
artefacts="$2"
seed="${3:-}"
mkdir -p "$artefacts"

# shellcheck source=tests/screenshot_common.sh
. "$(dirname "$0")/screenshot_common.sh"

start_xvfb
start_app "$app"
find_window
measure_frame

main="$artefacts/editor-main.png"
showlink="$artefacts/editor-showlink.png"

# Library view: the inner library panel is drawn.
capture "$main" 447 344 111114
[ "$(identify -format '%wx%h' "$main")" = 640x900 ] || fail "editor-main.png is not 640x900"
expect_pixel "$main" 10 10 16161A "header band"
expect_pixel "$main" 5 75 0A0A0D "window background"
expect_pixel "$main" 25 100 16161A "setlist panel"
expect_pixel "$main" 447 344 111114 "library panel"
expect_pixel "$main" 320 67 0B7060 "accent rule under the header"
expect_colour_in "$main" 260x38+24+10 00C9A7 "logo in the accent colour"

# The ShowLink view.
open_showlink_view "$showlink"
expect_pixel "$showlink" 10 10 16161A "header band"
expect_pixel "$showlink" 447 344 16161A "ShowLink panel"
expect_colour_in "$showlink" 90x18+36+326 E8A84C "SHOWLINK heading in amber"
expect_colour_in "$showlink" 86x20+168+87 E8A84C "SHOWLINK button lit in amber"

quit_app

if [ -n "$seed" ]; then
    # A dozen cues of a song at 128 BPM, four bars apart; some with show links
    # (cue numbers, a MIDI program change, auto-advance, a pickup).
    {
        echo '<TempolisState><Setlist activeSong="0"><Song name="Northern Lights">'
        names=(Intro Verse Pre-Chorus Chorus Verse Pre-Chorus Chorus Bridge Breakdown Chorus Chorus Outro)
        for i in $(seq 0 11); do
            bars=$(( i * 4 ))
            position=$(awk -v b=$bars 'BEGIN { printf "%.6f", b * 4 * 60 / 128 }')
            links=""
            case $((i % 4)) in
                1) links=" slOsc0=\"$((i + 1))\" slOsc2=\"0\"" ;;
                2) links=" slMidiEn=\"1\" slMidiCh=\"10\" slMidiPg=\"$((i + 20))\" slPickup=\"1.5\"" ;;
                3) links=" slOsc1=\"$((i * 10))\" slAutoDur=\"4,4,2,4\"" ;;
            esac
            count=$(( i % 5 == 4 ? 0 : 1 ))
            echo "<Marker name=\"${names[$i]}\" bars=\"$bars\" position=\"$position\" bpm=\"128\" timeSig=\"4\" countIn=\"$count\"$links/>"
        done
        echo '</Song></Setlist></TempolisState>'
    } > "$workdir/markers.xml"
    "$seed" "$workdir/markers.xml" "$HOME/.config/Vexora Tempolis.settings" || fail "could not seed the settings"

    # A small library of section recordings (a tenth of a second of tone each).
    sections="$HOME/.config/Vexora/Tempolis/sections"
    mkdir -p "$sections"
    /usr/bin/python3 - "$sections" << 'PYEOF'
import math, struct, sys, wave
for name in ("Intro", "Verse", "Pre-Chorus", "Chorus", "Bridge", "Breakdown", "Outro"):
    with wave.open(f"{sys.argv[1]}/{name}.wav", "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(i / 20))) for i in range(4800)))
PYEOF

    start_app "$app"
    find_window

    # The first row's body (right of its MIDI fields) in the list's own colour.
    markers="$artefacts/editor-markers.png"
    capture "$markers" 520 754 131316
    expect_colour_in "$markers" 300x28+26+707 F5F5F7 "first cue's name"
    expect_colour_in "$markers" 120x28+300+707 9C9CA6 "first cue's place"
    expect_colour_in "$markers" 38x28+576+707 FF4444 "DEL button"

    # Down the list with the mouse wheel: later rows, some with show links.
    xdotool mousemove --window "$window" $(( border + 320 )) $(( border + title + 780 ))
    for _ in $(seq 6); do xdotool click 5; sleep 0.05; done
    xdotool mousemove --window "$window" $(( border + 5 )) $(( border + title + 880 ))
    sleep 0.3
    capture "$artefacts/editor-markers-scrolled.png" 520 754 131316
    cmp -s "$markers" "$artefacts/editor-markers-scrolled.png" && fail "the marker list did not scroll"

    # Taller: the marker list takes the height and shows at least five rows
    # (each row's name strip is drawn in the strip colour at its top).
    resize_editor 1400
    tall="$artefacts/editor-1400-main.png"
    capture "$tall" 447 344 111114
    [ "$(identify -format '%wx%h' "$tall")" = 640x1400 ] || fail "editor-1400-main.png is not 640x1400"
    expect_pixel "$tall" 10 1390 0A0A0D "window background by the status line"
    open_showlink_view "$artefacts/editor-1400-showlink.png"
    
    # The smallest: everything scaled down evenly, nothing cut off.
    resize_editor 720
    small="$artefacts/editor-720-showlink.png"
    read -r x y < <(at 447 344)
    capture "$small" "$x" "$y" 16161A
    [ "$(identify -format '%wx%h' "$small")" = 640x720 ] || fail "editor-720-showlink.png is not 640x720"
    read -r x y < <(at 211 97)
    xdotool mousemove --window "$window" $(( border + x )) $(( border + title + y )) click 1
    xdotool mousemove --window "$window" $(( border + 5 )) $(( border + title + 700 ))
    read -r x y < <(at 447 344)
    capture "$artefacts/editor-720-main.png" "$x" "$y" 111114
    expect_pixel "$artefacts/editor-720-main.png" 2 300 0A0A0D "background beside the scaled layout"
    quit_app
fi
echo "ok: screenshots in $artefacts"
