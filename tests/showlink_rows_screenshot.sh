#!/usr/bin/env bash
# The ShowLink view of the standalone with four configured targets, under a
# bare X server: three enabled rows (OSC, ProPresenter, OSC) and a disabled one.
#   tests/showlink_rows_screenshot.sh APP TESTS ARTEFACTS_DIR
# TESTS (the test program) writes the settings file the standalone starts from.
# Writes ARTEFACTS_DIR/editor-showlink-rows.png.
set -euo pipefail
app="$1"
tests="$2"
artefacts="$3"
mkdir -p "$artefacts"

# shellcheck source=tests/screenshot_common.sh
. "$(dirname "$0")/screenshot_common.sh"

VEXORA_SCREENSHOT_SEED=1 "$tests" --gtest_also_run_disabled_tests --gtest_filter='DISABLED_ShowLinkScreenshot.*' > "$workdir/seed.log" 2>&1 \
    || { cat "$workdir/seed.log"; fail "could not write the settings file"; }
[ -f "$HOME/.config/Vexora Tempolis.settings" ] || fail "no settings file in $HOME/.config"

start_xvfb
start_app "$app"
find_window
measure_frame

# Open the ShowLink view once the library view is drawn.
capture "$workdir/main.png" 447 344 111114
rows="$artefacts/editor-showlink-rows.png"
open_showlink_view "$rows"

# Row i sits at 28, 368 + 50 i, 584 x 48; its status dot is centred 11 pixels
# in from the right, its on/off switch at the left.
for i in 0 1 2; do
    y=$(( 368 + 50 * i ))
    expect_colour_in "$rows" "36x40+34+$(( y + 4 ))" 00C9A7 "row $i switch reads ON in green"
done
expect_colour_in "$rows" "36x40+34+$(( 368 + 150 + 4 ))" 9C9CA6 "row 3 switch reads OFF in grey"
expect_colour_in "$rows" "36x40+365+$(( 418 + 4 ))" E8A84C "row 1 mode reads PP in amber"
expect_pixel "$rows" 601 $(( 368 + 150 + 24 )) 161618 "no status dot on the disabled row"

quit_app
echo "ok: $rows"
