#!/usr/bin/env bash
# Installs the built plug-ins and the app for the current user (VST3 to
# ~/.vst3, LV2 to ~/.lv2, the app to ~/.local/bin with a desktop entry), and
# the default voice library when the user has none. See usage below.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    cat << 'EOF'
Usage: scripts/install.sh [--lang LANG] [--from DIR]
       scripts/install.sh --uninstall

Installs the built plug-ins and the app for you (run scripts/build.sh first):
the VST3 to ~/.vst3, the LV2 to ~/.lv2, the standalone app to ~/.local/bin
with a desktop entry ("Vexora Tempolis" in the desktop menu). When you have
no voice library yet, the default one is generated as well (scripts/voices.sh,
into ~/.config/Vexora/Tempolis; your own recordings are never touched).
Installing again replaces the previous version.

  --lang LANG    language of the default voice library: en (default), es,
                 de, fr, pt, pt-br
  --no-voices    install no voice library
  --from DIR     take the artefacts from DIR
                 (default: build/VexoraTempolis_artefacts/Release)
  --uninstall    remove what install put there (your voice library, shows
                 and app settings under ~/.config stay)
  -h, --help     print this and exit (installs nothing)

Environment: VEXORA_BUILD_DIR  build folder (default: build)
EOF
}

action=install
voice_lang=en
voices=1
from="${VEXORA_BUILD_DIR:-build}/VexoraTempolis_artefacts/Release"
while [ $# -gt 0 ]; do
    case "$1" in
        --uninstall) action=uninstall; shift ;;
        --from) from="$2"; shift 2 ;;
        --lang) voice_lang="${2:-}"; shift 2 ;;
        --lang=*) voice_lang="${1#--lang=}"; shift ;;
        --no-voices) voices=0; shift ;;
        -h|--help) usage; exit 0 ;;
        *) echo "install: unknown option $1" >&2; usage >&2; exit 2 ;;
    esac
done

name="Vexora Tempolis"
vst3_dir="$HOME/.vst3"
lv2_dir="$HOME/.lv2"
bin_dir="$HOME/.local/bin"
apps_dir="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
icons_dir="${XDG_DATA_HOME:-$HOME/.local/share}/icons/hicolor/scalable/apps"

vst3="$vst3_dir/$name.vst3"
lv2="$lv2_dir/$name.lv2"
app="$bin_dir/vexora-tempolis"
desktop="$apps_dir/vexora-tempolis.desktop"
icon="$icons_dir/vexora-tempolis.svg"

remove() {
    if [ -e "$1" ]; then
        rm -rf -- "$1"
        echo "install: removed $1"
    fi
}

if [ "$action" = uninstall ]; then
    for path in "$vst3" "$lv2" "$app" "$desktop" "$icon"; do remove "$path"; done
    echo "install: uninstalled (your voice library, shows and settings under ~/.config stay)"
    exit 0
fi

for artefact in "$from/VST3/$name.vst3" "$from/LV2/$name.lv2" "$from/Standalone/$name"; do
    if [ ! -e "$artefact" ]; then
        echo "install: $artefact is missing; build first with scripts/build.sh" >&2
        exit 1
    fi
done

copy_bundle() {
    local source="$1" target="$2"
    mkdir -p "$(dirname "$target")"
    # Into a fresh copy first, so a host scanning meanwhile never sees half a bundle.
    rm -rf -- "$target.installing"
    cp -R -- "$source" "$target.installing"
    rm -rf -- "$target"
    mv -- "$target.installing" "$target"
    echo "install: $target"
}

copy_bundle "$from/VST3/$name.vst3" "$vst3"
copy_bundle "$from/LV2/$name.lv2" "$lv2"

mkdir -p "$bin_dir"
install -m 755 "$from/Standalone/$name" "$app"
echo "install: $app"

mkdir -p "$icons_dir"
install -m 644 source/comms/assets/icon.svg "$icon"
echo "install: $icon"

mkdir -p "$apps_dir"
cat > "$desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=$name
GenericName=Show control
Comment=Spoken section cues, show links and the crew app
Exec="$app"
Icon=vexora-tempolis
Terminal=false
Categories=AudioVideo;Audio;
DESKTOP
echo "install: $desktop"

# The cues need recordings: the default voices when the user has none of a kind.
if [ "$voices" = 0 ]; then
    echo "install: no voice library installed (--no-voices)"
elif echo "install: voice library (generated only where you have no recordings yet)" && ! scripts/voices.sh --lang "$voice_lang"; then
    echo "install: the default voice library could not be generated; cues need recordings (see README.md, \"Voices and your own recordings\")" >&2
fi

case ":$PATH:" in
    *":$bin_dir:"*) ;;
    *) echo "install: note: $bin_dir is not on your PATH; start the app from the desktop menu or as $app" ;;
esac
echo "install: done. In your DAW, rescan plug-ins; see README.md, \"Your first show in a DAW\"."
