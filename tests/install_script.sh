#!/usr/bin/env bash
# scripts/install.sh into a temporary home: the plug-ins land where Linux hosts
# look, the LV2 metadata reads as hosts expect it, a second install replaces
# the first, and uninstalling removes exactly what was installed. The default
# voices are generated where the user has no recordings (a home with none, and
# one with its own section recordings but no counts), never over the user's own.
#   install_script.sh INSTALL_SCRIPT ARTEFACTS_DIR
set -euo pipefail
install_script="$1"
artefacts="$(cd "$2" && pwd)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home with space"
unset XDG_DATA_HOME
mkdir -p "$HOME/.lv2/Other.lv2" "$HOME/.config/Vexora/Tempolis/sections"
echo "# another plug-in" > "$HOME/.lv2/Other.lv2/manifest.ttl"
echo keep > "$HOME/.config/Vexora/Tempolis/sections/Verse.wav"

fail() { echo "FAIL: $*"; exit 1; }

vst3="$HOME/.vst3/Vexora Tempolis.vst3"
lv2="$HOME/.lv2/Vexora Tempolis.lv2"
app="$HOME/.local/bin/vexora-tempolis"
desktop="$HOME/.local/share/applications/vexora-tempolis.desktop"
icon="$HOME/.local/share/icons/hicolor/scalable/apps/vexora-tempolis.svg"

# Missing artefacts: a clear refusal, nothing installed.
if "$install_script" --from "$work/nothing" > "$work/missing.log" 2>&1; then fail "installed without artefacts"; fi
grep -q "build first" "$work/missing.log" || fail "no hint to build first: $(cat "$work/missing.log")"
[ ! -e "$HOME/.vst3" ] || fail "a refused install left files behind"

for round in 1 2; do
    "$install_script" --from "$artefacts" > "$work/install.log"
    for path in "$vst3" "$lv2" "$app" "$desktop" "$icon"; do
        [ -e "$path" ] || fail "round $round: $path missing"
        grep -qF "$path" "$work/install.log" || fail "round $round: install did not say it wrote $path"
    done
    [ -x "$app" ] || fail "$app is not executable"
    [ -f "$vst3/Contents/x86_64-linux/Vexora Tempolis.so" ] || fail "the VST3 bundle is incomplete"
    ls "$HOME/.vst3" "$HOME/.lv2" | grep -q installing && fail "a temporary copy was left behind"
done
# The user's own section recordings stay the only ones; the missing counts came.
[ "$(ls "$HOME/.config/Vexora/Tempolis/sections")" = Verse.wav ] || fail "voices were added beside the user's own sections"
[ "$(cat "$HOME/.config/Vexora/Tempolis/sections/Verse.wav")" = keep ] || fail "the user's recording was replaced"
for n in 1 2 3 4 5 6 7 8; do
    [ -s "$HOME/.config/Vexora/Tempolis/counts/$n.wav" ] || fail "count $n was not generated"
done
grep -q "holds your own recordings; nothing added" "$work/install.log" || fail "install did not say it kept the user's recordings"
grep -qx "Exec=\"$app\"" "$desktop" || fail "desktop entry does not start $app: $(cat "$desktop")"

# What a Linux host sees of the LV2 bundle (the system's LV2 core
# bundles name the plug-in classes).
export LV2_PATH="$HOME/.lv2:/usr/lib/lv2"
uri=https://vexora.audio/plugins/tempolis
lv2ls | grep -qx "$uri" || fail "lv2ls does not list $uri"
lv2info "$uri" > "$work/lv2info.txt" 2>&1
for field in "Name=Vexora Tempolis" "Class=Instrument Plugin" "Author=Vexora" \
    "Author Email=mailto:support@vexora.audio" "Author Homepage=https://vexora.audio"; do
    grep -qE "^\s*${field%%=*}:\s+${field#*=}\$" "$work/lv2info.txt" || fail "lv2info lacks ${field%%=*} ${field#*=}:
$(cat "$work/lv2info.txt")"
done

"$install_script" --uninstall > "$work/uninstall.log"
for path in "$vst3" "$lv2" "$app" "$desktop" "$icon"; do
    [ ! -e "$path" ] || fail "$path left after uninstall"
    grep -qF "$path" "$work/uninstall.log" || fail "uninstall did not say it removed $path"
done
[ -f "$HOME/.lv2/Other.lv2/manifest.ttl" ] || fail "uninstall removed another plug-in"
[ -f "$HOME/.config/Vexora/Tempolis/sections/Verse.wav" ] || fail "uninstall removed the voice library"
"$install_script" --uninstall > /dev/null || fail "a second uninstall failed"

# A home without any library: the default voices, and install says so.
export HOME="$work/fresh home"
mkdir -p "$HOME"
"$install_script" --from "$artefacts" > "$work/fresh.log"
library="$HOME/.config/Vexora/Tempolis"
for voice in "sections/Intro.wav" "sections/Verse 2.wav" "sections/Outro.wav" "counts/1.wav" "counts/8.wav"; do
    [ -s "$library/$voice" ] || fail "the default voice $voice was not generated"
done
grep -qE "voices: [0-9]+ recordings generated" "$work/fresh.log" || fail "install did not say it generated voices: $(cat "$work/fresh.log")"
"$install_script" --no-voices --from "$artefacts" > "$work/novoices.log"
grep -q "no voice library installed" "$work/novoices.log" || fail "--no-voices did not say so"
"$install_script" --uninstall > /dev/null
[ -s "$library/counts/1.wav" ] || fail "uninstall removed the generated voice library"
echo "ok: install, reinstall and uninstall in a temporary home"
echo "ok: the default voices where the user had none, the user's own recordings kept"
