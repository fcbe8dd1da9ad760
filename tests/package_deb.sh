#!/usr/bin/env bash
# The Debian package, for real on this machine: packs the normal build's
# plug-ins and app (scripts/package.sh --no-build), checks the control fields
# and the file list, runs lintian (no errors), installs it with dpkg, finds the
# plug-ins with lv2ls and Ardour's Lua tool, starts the app from /usr/bin
# under a bare X server, purges the package and checks that nothing is left.
# The machine is restored (the package purged) however the test ends.
#   package_deb.sh SOURCE_DIR BUILD_DIR [ARTEFACTS_DIR]
# Needs root (dpkg); exits 77 (skipped) without it or when the package is
# already installed here by someone else (it would be removed). A package an
# earlier run of this test left behind (killed before it could purge) is
# recognised by the mark the test leaves beside it and purged first.
set -euo pipefail
source_dir="$(cd "$1" && pwd)"
build_dir="$(cd "$2" && pwd)"
artefacts="${3:-}"
here="$(cd "$(dirname "$0")" && pwd)"

package=vexora-tempolis
lv2_uri=https://vexora.audio/plugins/tempolis
vst3_id=ABCDEF019182FAEB5678726156787470
vst3_bundle="/usr/lib/vst3/Vexora Tempolis.vst3"
lv2_bundle="/usr/lib/lv2/Vexora Tempolis.lv2"

command -v lintian > /dev/null || {
    echo "FAIL: lintian is missing (scripts/deps.sh test installs it)"
    exit 1
}
if [ "$(id -u)" != 0 ]; then
    echo "SKIP: dpkg -i needs root"
    exit 77
fi
mark=/var/tmp/vexora-package-test.installed
is_installed() { dpkg-query -W -f='${Status}' "$package" 2> /dev/null | grep -q "ok installed"; }
if is_installed && [ -e "$mark" ]; then
    echo "purging the package an earlier run left installed"
    dpkg --purge "$package" > /dev/null
fi
rm -f "$mark"
if is_installed; then
    echo "SKIP: $package is installed on this machine; the test would remove it"
    exit 77
fi

work=$(mktemp -d)
installed=0
xvfb_pid=""
app_pid=""
cleanup() {
    [ -z "$app_pid" ] || kill -9 "$app_pid" 2> /dev/null || true
    [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2> /dev/null || true
    if [ "$installed" = 1 ]; then
        dpkg --purge "$package" > "$work/cleanup-purge.log" 2>&1 || cat "$work/cleanup-purge.log"
    fi
    is_installed || rm -f "$mark"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

fail() {
    echo "FAIL: $*"
    exit 1
}
step() { echo "---- $*"; }

# Everything the package may touch, before it comes (caches that other
# packages' triggers rebuild are not ours).
places=(/usr/lib/vst3 /usr/lib/lv2 /usr/bin /usr/share/applications /usr/share/icons/hicolor
    /usr/share/man/man1 /usr/share/doc /usr/share/vexora-tempolis)
snapshot() { { find "${places[@]}" 2> /dev/null || true; } | grep -v '\.cache$' | LC_ALL=C sort; }
snapshot > "$work/before.txt"

step "pack the build (no rebuild)"
start=$SECONDS
VEXORA_BUILD_DIR="$build_dir" "$source_dir/scripts/package.sh" --no-build --output "$work/out" > "$work/package.log" 2>&1 ||
    {
        cat "$work/package.log"
        fail "scripts/package.sh failed"
    }
deb=$(ls "$work"/out/"$package"_*.deb)
echo "packed $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB) in $((SECONDS - start)) s"

step "control fields"
field() { dpkg-deb -f "$deb" "$1"; }
version=$(sed -n 's/^project (VexoraTempolis VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
[ "$(field Package)" = "$package" ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version is $(field Version), the project's is $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is $(field Architecture)"
[ "$(field Section)" = sound ] || fail "Section is $(field Section)"
[ "$(field Maintainer)" = "Vexora <support@vexora.audio>" ] || fail "Maintainer is $(field Maintainer)"
depends=$(field Depends)
# From dpkg-shlibdeps (linked), and what JUCE loads at run time or the voice
# generator runs.
for dependency in libc6 libstdc++6 libasound2 libfreetype6 libavahi-client3 \
    libx11-6 libxext6 libxrandr2 libxinerama1 libxcursor1 "libjack-jackd2-0 | libjack0" espeak-ng sox; do
    case ", $depends," in
        *", $dependency"[\ ,]*) ;;
        *) fail "Depends lacks $dependency: $depends" ;;
    esac
done
case "$(field Recommends)" in *avahi-daemon*) ;; *) fail "avahi-daemon is not recommended: $(field Recommends)" ;; esac
field Description | sed -n 2p | grep -q "play head" || fail "no long description: $(field Description)"

step "file list"
dpkg-deb -c "$deb" > "$work/contents.txt"
files() { awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' "$work/contents.txt"; }
for path in "./usr/bin/vexora-tempolis" "./usr/bin/vexora-tempolis-voices" \
    ".$vst3_bundle/Contents/x86_64-linux/Vexora Tempolis.so" ".$lv2_bundle/manifest.ttl" ".$lv2_bundle/libVexora Tempolis.so" \
    "./usr/share/applications/vexora-tempolis.desktop" "./usr/share/icons/hicolor/scalable/apps/vexora-tempolis.svg" \
    "./usr/share/doc/vexora-tempolis/copyright" "./usr/share/doc/vexora-tempolis/changelog.gz" \
    "./usr/share/man/man1/vexora-tempolis.1.gz" "./usr/share/man/man1/vexora-tempolis-voices.1.gz" \
    "./usr/share/vexora-tempolis/sections/Intro.wav" "./usr/share/vexora-tempolis/sections/Verse 2.wav" \
    "./usr/share/vexora-tempolis/sections/Outro.wav" "./usr/share/vexora-tempolis/counts/1.wav" "./usr/share/vexora-tempolis/counts/8.wav"; do
    files | grep -qxF "$path" || fail "the package lacks $path"
done
outside=$(files | grep -vE '^\./(usr/((lib|share)/)?)?$|^\./usr/(bin|lib/vst3|lib/lv2|share/(applications|icons|doc|man|vexora-tempolis))(/|$)' || true)
[ -z "$outside" ] || fail "files outside the expected places: $outside"
files | grep -q '\.vexora-voices' && fail "the generator's own list of files went into the package"
owners=$(awk '{ print $2 }' "$work/contents.txt" | sort -u)
[ "$owners" = root/root ] || fail "files not owned by root: $owners"
grep -E '^-' "$work/contents.txt" | awk '$1 !~ /^-rw[-x]r-[-x]r-[-x]$/' | grep . && fail "files with odd permissions"
grep -F "./usr/bin/vexora-tempolis" "$work/contents.txt" | grep -q '^-rwxr-xr-x' || fail "the app is not executable"

step "lintian (scripts/package.sh ran it)"
grep -E '^[EWIP]: ' "$work/package.log" || true
if grep -q '^E: ' "$work/package.log"; then fail "lintian reports errors"; fi

step "install"
export DEBIAN_FRONTEND=noninteractive
installed=1
touch "$mark"
dpkg -i "$deb" > "$work/install.log" 2>&1 || {
    cat "$work/install.log"
    fail "dpkg -i failed"
}
is_installed || fail "dpkg does not list the package as installed"
[ -x /usr/bin/vexora-tempolis ] || fail "/usr/bin/vexora-tempolis is not there"
/usr/bin/vexora-tempolis-voices --help | grep -q "^Usage:" || fail "vexora-tempolis-voices --help"

export HOME="$work/home"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME LV2_PATH
mkdir -p "$HOME"

step "lv2ls"
lv2ls | grep -qxF "$lv2_uri" || fail "lv2ls does not list $lv2_uri from /usr/lib/lv2"

step "Ardour's Lua tool"
LD_LIBRARY_PATH=/usr/lib/ardour7 /usr/lib/ardour7/ardour-vst3-scanner -q "$vst3_bundle" > "$work/scan.log" 2>&1 ||
    {
        cat "$work/scan.log"
        fail "Ardour's VST3 scanner failed"
    }
# Ardour's Lua tool may abort at exit: judge it by what it printed.
VEXORA_PKG_SESSION="$work/session" VEXORA_PKG_LV2="$lv2_uri" VEXORA_PKG_VST3="$vst3_id" \
    timeout 120 ardour7-lua "$here/package/find_plugins.lua" > "$work/ardour.log" 2>&1 || true
grep '^PKG ' "$work/ardour.log" || true
grep -q "^PKG LV2 found Vexora Tempolis" "$work/ardour.log" || {
    tail -20 "$work/ardour.log"
    fail "Ardour does not find the LV2"
}
grep -qF "PKG VST3 found Vexora Tempolis in $vst3_bundle" "$work/ardour.log" || {
    tail -20 "$work/ardour.log"
    fail "Ardour does not find the VST3 in $vst3_bundle"
}

step "the app from /usr/bin"
display=":$((100 + RANDOM % 800))"
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
xvfb_pid=$!
export DISPLAY="$display" JACK_DEFAULT_SERVER="vexora-none-$$"
for _ in $(seq 50); do xwininfo -root > /dev/null 2>&1 && break; sleep 0.1; done
/usr/bin/vexora-tempolis > "$work/app.log" 2>&1 &
app_pid=$!
shown=0
for _ in $(seq 150); do
    if xwininfo -root -tree 2> /dev/null | grep -q '"Vexora Tempolis"'; then
        shown=1
        break
    fi
    kill -0 "$app_pid" 2> /dev/null || break
    sleep 0.1
done
[ "$shown" = 1 ] || {
    cat "$work/app.log"
    fail "the installed app showed no window"
}
if [ -n "$artefacts" ]; then
    mkdir -p "$artefacts"
    sleep 1 # the first paint
    import -display "$display" -window root "$artefacts/package-app.png" 2> /dev/null || true
fi
kill -TERM "$app_pid"
for _ in $(seq 100); do kill -0 "$app_pid" 2> /dev/null || break; sleep 0.1; done
kill -0 "$app_pid" 2> /dev/null && fail "the app still runs 10 s after SIGTERM"
status=0
wait "$app_pid" || status=$?
app_pid=""
[ "$status" = 0 ] || {
    cat "$work/app.log"
    fail "the app quit with status $status"
}

step "purge"
dpkg --purge "$package" > "$work/purge.log" 2>&1 || {
    cat "$work/purge.log"
    fail "dpkg --purge failed"
}
installed=0
if is_installed; then fail "still listed after purge"; fi
snapshot > "$work/after.txt"
diff "$work/before.txt" "$work/after.txt" > "$work/left.txt" || {
    cat "$work/left.txt"
    fail "the purge left the machine different"
}
echo "ok: packed, checked, installed, found by lv2ls and Ardour, started, purged without a trace"
