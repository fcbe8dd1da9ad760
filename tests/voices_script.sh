#!/usr/bin/env bash
# The default voice library installer: a fresh install, a second run that
# changes nothing, a language switch that replaces only its own unchanged
# files, and a user's own library left alone.
set -euo pipefail
voices="$(cd "$(dirname "$0")/.." && pwd)/scripts/voices.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$HOME"
lib="$XDG_CONFIG_HOME/Vexora/Tempolis"

fail() { echo "FAIL: $*"; exit 1; }
snapshot() { (cd "$1" && find . -type f -printf '%p %s %T@\n' | LC_ALL=C sort | sha256sum); }
fmt() { soxi "$1" | awk -F': ' '/Channels|Sample Rate|Precision/ {printf "%s ", $2}'; }

# 1. Fresh install into the user's application-data folder.
"$voices" > "$work/out1"
[ -f "$lib/sections/Verse 2.wav" ] || fail "no Verse 2.wav"
[ -f "$lib/sections/Pre-Chorus.wav" ] || fail "no Pre-Chorus.wav"
for n in 1 2 3 4 5 6 7 8; do [ -f "$lib/counts/$n.wav" ] || fail "no count $n"; done
[ "$(fmt "$lib/counts/3.wav")" = "1 48000 16-bit " ] || fail "count 3 is $(fmt "$lib/counts/3.wav"), not mono 16-bit 48 kHz"
# Short, and trimmed of leading silence: the first 10 ms already carry sound.
length=$(soxi -D "$lib/counts/4.wav")
awk -v l="$length" 'BEGIN { exit !(l > 0.1 && l < 0.5) }' || fail "count 4 lasts $length s"
onset=$(sox "$lib/sections/Chorus.wav" -n trim 0 0.01 stat 2>&1 | awk '/Maximum amplitude/ {print $3}')
awk -v a="$onset" 'BEGIN { exit !(a > 0.01) }' || fail "Chorus starts with silence (peak $onset in the first 10 ms)"
echo "ok: fresh install"

# 2. A second run changes nothing.
before=$(snapshot "$lib")
"$voices" > "$work/out2"
[ "$(snapshot "$lib")" = "$before" ] || fail "second run changed files"
grep -q "up to date" "$work/out2" || fail "second run did not say it was up to date"
echo "ok: second run changes nothing"

# 3. The user replaces one recording, deletes another, adds their own; then
#    asks for German: only the generated, unchanged files are replaced.
cp "$lib/sections/Bridge.wav" "$work/bridge-en.wav"
sox -D -n -r 48000 -b 16 -c 1 "$lib/sections/Verse.wav" synth 0.3 sine 440
user_verse=$(sha256sum < "$lib/sections/Verse.wav")
rm "$lib/sections/Tag.wav"
sox -D -n -r 48000 -b 16 -c 1 "$lib/sections/Hook.wav" synth 0.3 sine 660
user_hook=$(sha256sum < "$lib/sections/Hook.wav")

"$voices" --lang de > "$work/out3"
[ "$(sha256sum < "$lib/sections/Verse.wav")" = "$user_verse" ] || fail "the user's Verse.wav was overwritten"
[ "$(sha256sum < "$lib/sections/Hook.wav")" = "$user_hook" ] || fail "the user's Hook.wav was touched"
[ ! -e "$lib/sections/Tag.wav" ] || fail "a recording the user deleted came back"
cmp -s "$lib/sections/Bridge.wav" "$work/bridge-en.wav" && fail "Bridge.wav was not replaced by the German one"
grep -q "^de	.*	sections/Bridge.wav$" "$lib/.vexora-voices" || fail "manifest does not list the German Bridge.wav"
grep -q "sections/Verse.wav$" "$lib/.vexora-voices" && fail "the user's Verse.wav is still listed as generated"
echo "ok: language switch replaces only generated files"

# 4. Back to English and again: stable.
"$voices" --lang en > /dev/null
cmp -s "$lib/sections/Bridge.wav" "$work/bridge-en.wav" || fail "English Bridge.wav differs from the first install"
before=$(snapshot "$lib")
"$voices" --lang en > /dev/null
[ "$(snapshot "$lib")" = "$before" ] || fail "a repeated English run changed files"
echo "ok: switching back is stable"

# 5. A user's own library (no manifest) gets nothing added; counts still come.
own="$work/own"
mkdir -p "$own/sections"
sox -D -n -r 44100 -b 16 -c 1 "$own/sections/VERSE.wav" synth 0.2 sine 500
"$voices" --dir "$own" > "$work/out5"
[ "$(ls "$own/sections")" = "VERSE.wav" ] || fail "something was added to the user's sections: $(ls "$own/sections" | tr '\n' ' ')"
[ -f "$own/counts/8.wav" ] || fail "counts missing beside the user's sections"
echo "ok: a user's own library is left alone"

# 6. A kind the app already finds in an earlier place is not installed again.
rm -rf "$lib"
mkdir -p "$HOME/Library/Application Support/Vexora/Tempolis/counts"
"$voices" > "$work/out6"
[ -f "$lib/sections/Intro.wav" ] || fail "sections not installed"
[ ! -e "$lib/counts" ] || fail "counts installed although the app reads them from ~/Library"
echo "ok: earlier library folders win"

# 7. Unknown language.
if "$voices" --lang xx > /dev/null 2>&1; then fail "unknown language accepted"; fi
echo "ok: unknown language refused"
