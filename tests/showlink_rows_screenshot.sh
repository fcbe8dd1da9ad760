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

workdir=$(mktemp -d)
export HOME="$workdir" # the settings file lands in $HOME/.config
app_pid=""
xvfb_pid=""
cleanup()
{
    [ -n "$app_pid" ] && kill "$app_pid" 2> /dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2> /dev/null || true
    rm -rf "$workdir"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; exit 1; }

VEXORA_SCREENSHOT_SEED=1 "$tests" --gtest_also_run_disabled_tests --gtest_filter='DISABLED_ShowLinkScreenshot.*' > "$workdir/seed.log" 2>&1 \
    || { cat "$workdir/seed.log"; fail "could not write the settings file"; }
[ -f "$HOME/.config/Vexora Tempolis.settings" ] || fail "no settings file in $HOME/.config"

display=":$((100 + RANDOM % 800))"
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp > "$workdir/xvfb.log" 2>&1 &
xvfb_pid=$!
export DISPLAY="$display"
for _ in $(seq 50); do xwininfo -root > /dev/null 2>&1 && break; sleep 0.1; done

"$app" > "$workdir/app.log" 2>&1 &
app_pid=$!

window=""
for _ in $(seq 100); do
    window=$(xwininfo -root -tree 2> /dev/null | awk '/"Vexora Tempolis": \(/ { print $1; exit }')
    [ -n "$window" ] && break
    sleep 0.1
done
[ -n "$window" ] || { cat "$workdir/app.log"; fail "no window appeared"; }

# "RRGGBB" of one pixel of an image.
pixel() { convert "$1" -format "%[hex:p{$2,$3}]" info: | cut -c1-6 | tr 'a-f' 'A-F'; }

# Whether two colours differ by at most 3 in every channel.
near()
{
    local a=$1 b=$2
    for i in 0 2 4; do
        local d=$(( 16#${a:$i:2} - 16#${b:$i:2} ))
        [ ${d#-} -le 3 ] || return 1
    done
}

expect_pixel()
{
    local image=$1 x=$2 y=$3 want=$4 what=$5 got
    got=$(pixel "$image" "$x" "$y")
    near "$got" "$want" || fail "$what at $x,$y is $got, expected $want"
    echo "ok: $what at $x,$y is $got"
}

expect_colour_in()
{
    local image=$1 region=$2 want=$3 what=$4
    convert "$image" -crop "$region" +repage -unique-colors txt: | grep -qi "#$want" \
        || fail "$what: no $want in $region"
    echo "ok: $what holds $want"
}

read -r width height < <(xwininfo -id "$window" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w, h }')
border=$(( (width - 640) / 2 ))
title=$(( height - 900 - 2 * border ))

capture()
{
    local out=$1 x=$2 y=$3 want=$4
    for _ in $(seq 100); do
        import -window "$window" "$workdir/window.png"
        convert "$workdir/window.png" -crop "640x900+${border}+$(( border + title ))" +repage "$out"
        near "$(pixel "$out" "$x" "$y")" "$want" && return 0
        sleep 0.1
    done
    fail "$(basename "$out"): pixel $x,$y never became $want"
}

# Open the ShowLink view, move the pointer out of the way, wait for the panel.
capture "$workdir/main.png" 447 330 111114
xdotool mousemove --window "$window" $(( border + 211 )) $(( border + title + 97 )) click 1
xdotool mousemove --window "$window" $(( border + 5 )) $(( border + title + 880 ))
rows="$artefacts/editor-showlink-rows.png"
capture "$rows" 447 325 16161A

# Row i sits at 28, 354 + 52 i, 584 x 48; its status dot is centred 11 pixels
# in from the right, its on/off switch at the left.
for i in 0 1 2; do
    y=$(( 354 + 52 * i ))
    expect_colour_in "$rows" "36x40+34+$(( y + 4 ))" 00C9A7 "row $i switch reads ON in green"
done
expect_colour_in "$rows" "36x40+34+$(( 354 + 156 + 4 ))" 9C9CA6 "row 3 switch reads OFF in grey"
expect_colour_in "$rows" "36x40+365+$(( 406 + 4 ))" E8A84C "row 1 mode reads PP in amber"
expect_pixel "$rows" 601 $(( 354 + 156 + 24 )) 161618 "no status dot on the disabled row"

kill -TERM "$app_pid"
status=0
wait "$app_pid" || status=$?
app_pid=""
[ $status = 0 ] || fail "exit status $status after SIGTERM"
echo "ok: $rows"
