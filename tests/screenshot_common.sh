# Sourced by the screenshot tests: a bare X server, the standalone's window,
# pixel checks and photographs of the 640 x 900 editor inside the wrapper.
# Sourcing it makes a scratch folder $workdir, points HOME there (the test's
# settings file lands in $HOME/.config, not the user's) and cleans up at exit.
#   start_xvfb; start_app APP; find_window; measure_frame; capture OUT X Y RRGGBB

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

fail() { echo "FAIL: $*"; exit 1; }

start_xvfb()
{
    display=":$((100 + RANDOM % 800))"
    Xvfb "$display" -screen 0 1280x1600x24 -nolisten tcp > "$workdir/xvfb.log" 2>&1 &
    xvfb_pid=$!
    export DISPLAY="$display"
    for _ in $(seq 50); do xwininfo -root > /dev/null 2>&1 && break; sleep 0.1; done
}

start_app()
{
    "$1" > "$workdir/app.log" 2>&1 &
    app_pid=$!
}

quit_app()
{
    kill -TERM "$app_pid"
    local status=0
    wait "$app_pid" || status=$?
    app_pid=""
    [ $status = 0 ] || fail "exit status $status after SIGTERM"
}

window=""
find_window()
{
    window=""
    for _ in $(seq 100); do
        window=$(xwininfo -root -tree 2> /dev/null | awk '/"Vexora Tempolis": \(/ { print $1; exit }')
        [ -n "$window" ] && break
        sleep 0.1
    done
    [ -n "$window" ] || { cat "$workdir/app.log"; fail "no window appeared"; }
}

# The wrapper's frame: a border on each side (a resizable window's is wider,
# to be dragged) and its own title bar on top
# (with the audio settings button); inside it sits the plug-in's window.
# The window can appear before the wrapper has sized it for the editor (a
# sanitizer build is that slow): wait for a size that could hold it.
measure_frame()
{
    for _ in $(seq 100); do
        read -r width height < <(xwininfo -id "$window" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w, h }')
        [ "$width" -ge 640 ] && [ "$height" -ge 900 ] && break
        sleep 0.1
    done
    border=$(( (width - 640) / 2 ))
    title=$(( height - 900 - 2 * border ))
    echo "window $window: ${width}x${height}, border $border, title bar $title"
    [ $border -ge 0 ] && [ $border -le 4 ] && [ $(( width - 2 * border )) -eq 640 ] || fail "window width $width does not hold a 640-pixel editor"
    [ $title -ge 0 ] && [ $title -le 40 ] || fail "window height $height does not hold a 900-pixel editor"
}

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
    near "$got" "$want" || fail "$what at $x,$y of $(basename "$image") is $got, expected $want"
    echo "ok: $what at $x,$y is $got"
}

# Whether a region holds a colour exactly (text drawn in it).
expect_colour_in()
{
    local image=$1 region=$2 want=$3 what=$4
    convert "$image" -crop "$region" +repage -unique-colors txt: | grep -qi "#$want" \
        || fail "$what: no $want in $region of $(basename "$image")"
    echo "ok: $what holds $want"
}

# Photographs the editor once the given pixel shows the given colour.
capture()
{
    local out=$1 x=$2 y=$3 want=$4
    for _ in $(seq 100); do
        # X can refuse a read while the window is being redrawn: try again.
        import -window "$window" "$workdir/window.png" 2> /dev/null || { sleep 0.1; continue; }
        convert "$workdir/window.png" -crop "640x${editor_height}+${border}+$(( border + title ))" +repage "$out"
        near "$(pixel "$out" "$x" "$y")" "$want" && return 0
        sleep 0.1
    done
    fail "$(basename "$out"): pixel $x,$y never became $want"
}

# The editor's height in the window (it opens 900 tall), and a point of the
# 900-pixel layout where it is drawn: below 900 the layout is scaled down
# evenly and centred.
editor_height=900
at()
{
    awk -v x="$1" -v y="$2" -v h="$editor_height" 'BEGIN { s = h < 900 ? h / 900 : 1; printf "%d %d\n", (640 - 640 * s) / 2 + x * s, y * s }'
}

# Makes the editor H pixels tall by resizing its window (no window manager here).
resize_editor()
{
    editor_height=$1
    # At the top of the screen, so that the taller window fits on it.
    xdotool windowmove "$window" 0 0
    xdotool windowsize "$window" $(( 640 + 2 * border )) $(( editor_height + title + 2 * border ))
    for _ in $(seq 50); do
        read -r _ height < <(xwininfo -id "$window" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w, h }')
        [ "$height" -eq $(( editor_height + title + 2 * border )) ] && break
        sleep 0.1
    done
    sleep 0.5
}

# Clicks SHOWLINK, moves the pointer out of the way and photographs the view.
open_showlink_view()
{
    local x y
    read -r x y < <(at 211 97)
    xdotool mousemove --window "$window" $(( border + x )) $(( border + title + y )) click 1
    xdotool mousemove --window "$window" $(( border + 5 )) $(( border + title + editor_height - 20 ))
    read -r x y < <(at 447 344)
    capture "$1" "$x" "$y" 16161A
}
