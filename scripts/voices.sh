#!/usr/bin/env bash
# Installs a default voice library (spoken section names and counts 1 to 8)
# for the cues, generated offline with espeak-ng and sox, when the user has
# none. Never touches a file the user made: the files it generated are listed
# in a manifest (.vexora-voices) with their checksums, and only those, still
# unchanged, are ever replaced (when another language is asked for).
#
#   scripts/voices.sh [--lang LANG] [--dir FOLDER]
#
#   --lang  en (default), es, de, fr, pt, pt-br: the language spoken; the file
#           names stay the English section names, which markers refer to.
#   --dir   where "sections" and "counts" go; default: the user's
#           application-data folder, ${XDG_CONFIG_HOME:-~/.config}/Vexora/Tempolis.
#           With the default, a kind the app already finds in an earlier place
#           ("/Library/Application Support/...", "~/Library/Application Support/...",
#           "/opt/Vexora/Tempolis") is left alone.
#
# A second run with the same language changes nothing.
set -euo pipefail

usage() {
    cat << 'EOF'
Usage: scripts/voices.sh [--lang LANG] [--dir FOLDER]

Installs a default voice library for the cues (spoken section names such as
Intro, Verse 2, Chorus, Bridge, Outro, and the counts 1 to 8), generated
offline with espeak-ng and sox, when you have none. Your own recordings are
never touched: only files this script generated (listed with their checksums
in FOLDER/.vexora-voices), still unchanged, are ever replaced.

  --lang LANG    en (default), es, de, fr, pt, pt-br: the language spoken; the
                 file names stay the English section names, which markers use
  --dir FOLDER   where "sections" and "counts" go; default: your own library,
                 ${XDG_CONFIG_HOME:-~/.config}/Vexora/Tempolis (a kind the app
                 already finds in an earlier place is then left alone)
  -h, --help     print this and exit (generates nothing)

A second run with the same language changes nothing.
EOF
}

lang=en
dir=""
while [ $# -gt 0 ]; do
    case "$1" in
        --lang) lang="${2:-}"; shift 2 ;;
        --lang=*) lang="${1#--lang=}"; shift ;;
        --dir) dir="${2:-}"; shift 2 ;;
        --dir=*) dir="${1#--dir=}"; shift ;;
        -h|--help) usage; exit 0 ;;
        *) echo "voices: unknown option $1" >&2; exit 2 ;;
    esac
done

default_dir="${XDG_CONFIG_HOME:-$HOME/.config}/Vexora/Tempolis"
using_default_dir=0
if [ -z "$dir" ]; then
    dir="$default_dir"
    using_default_dir=1
fi

#==============================================================================
# Words. Each line: file name (the section name markers use) | what is spoken.
# Numbered variants are spoken as the word followed by the number.

section_keys=(
    "Intro" "Verse" "Verse 2" "Verse 3" "Verse 4" "Pre-Chorus" "Pre-Chorus 2"
    "Chorus" "Chorus 2" "Chorus 3" "Chorus 4" "Post-Chorus" "Final Chorus"
    "Bridge" "Bridge 2" "Solo" "Solo 2" "Interlude" "Instrumental" "Breakdown"
    "Build" "Drop" "Tag" "Vamp" "Turnaround" "Refrain" "Outro" "Ending"
)

# word LANG KEY -> the spoken word for a section name without its number
word() {
    local key="$1"
    case "$lang" in
        en) echo "$key" ;;
        es)
            case "$key" in
                Verse) echo "Verso" ;; Pre-Chorus) echo "Precoro" ;; Chorus) echo "Coro" ;;
                Post-Chorus) echo "Poscoro" ;; "Final Chorus") echo "Coro final" ;; Bridge) echo "Puente" ;;
                Interlude) echo "Interludio" ;; Breakdown) echo "Corte" ;; Build) echo "Subida" ;;
                Drop) echo "Caída" ;; Tag) echo "Coletilla" ;; Vamp) echo "Repetición" ;;
                Turnaround) echo "Vuelta" ;; Refrain) echo "Estribillo" ;; Ending) echo "Final" ;;
                *) echo "$key" ;;
            esac ;;
        de)
            case "$key" in
                Verse) echo "Strophe" ;; Pre-Chorus) echo "Vorrefrain" ;; Chorus) echo "Refrain" ;;
                Post-Chorus) echo "Nachrefrain" ;; "Final Chorus") echo "Letzter Refrain" ;;
                Interlude) echo "Zwischenspiel" ;; Breakdown) echo "Ruhiger Teil" ;; Build) echo "Aufbau" ;;
                Tag) echo "Anhang" ;; Vamp) echo "Schleife" ;; Turnaround) echo "Überleitung" ;;
                Refrain) echo "Kehrvers" ;; Ending) echo "Schluss" ;;
                *) echo "$key" ;;
            esac ;;
        fr)
            case "$key" in
                Verse) echo "Couplet" ;; Pre-Chorus) echo "Pré-refrain" ;; Chorus) echo "Refrain" ;;
                Post-Chorus) echo "Post-refrain" ;; "Final Chorus") echo "Refrain final" ;; Bridge) echo "Pont" ;;
                Build) echo "Montée" ;; Vamp) echo "Boucle" ;; Turnaround) echo "Transition" ;;
                Refrain) echo "Ritournelle" ;; Ending) echo "Fin" ;;
                *) echo "$key" ;;
            esac ;;
        pt|pt-br)
            case "$key" in
                Verse) echo "Verso" ;; Pre-Chorus) echo "Pré-refrão" ;; Chorus) echo "Refrão" ;;
                Post-Chorus) echo "Pós-refrão" ;; "Final Chorus") echo "Refrão final" ;; Bridge) echo "Ponte" ;;
                Interlude) echo "Interlúdio" ;; Breakdown) echo "Quebra" ;; Build) echo "Subida" ;;
                Turnaround) echo "Virada" ;; Refrain) echo "Estribilho" ;; Ending) echo "Final" ;;
                *) echo "$key" ;;
            esac ;;
    esac
}

case "$lang" in
    en) voice=en-us ;;
    es) voice=es ;;
    de) voice=de ;;
    fr) voice=fr-fr ;;
    pt) voice=pt ;;
    pt-br) voice=pt-br ;;
    *) echo "voices: unknown language '$lang' (en, es, de, fr, pt, pt-br)" >&2; exit 2 ;;
esac

# What is spoken for a section file name: "Verse 2" -> word(Verse) + " 2".
spoken_section() {
    local key="$1" number=""
    if [[ "$key" =~ ^(.*)\ ([0-9]+)$ ]]; then
        key="${BASH_REMATCH[1]}"
        number=" ${BASH_REMATCH[2]}"
    fi
    echo "$(word "$key")$number"
}

#==============================================================================
for tool in espeak-ng sox; do
    if ! command -v "$tool" > /dev/null; then
        echo "voices: $tool is missing (scripts/deps.sh app installs it)" >&2
        exit 1
    fi
done

manifest="$dir/.vexora-voices"
declare -A entry_lang entry_sum
if [ -f "$manifest" ]; then
    while IFS=$'\t' read -r m_lang m_sum m_path; do
        case "$m_lang" in ''|'#'*) continue ;; esac
        entry_lang["$m_path"]="$m_lang"
        entry_sum["$m_path"]="$m_sum"
    done < "$manifest"
fi
manifest_changed=0

checksum() { sha256sum "$1" | cut -d' ' -f1; }

write_manifest() {
    mkdir -p "$dir"
    {
        echo "# Files generated by scripts/voices.sh: language, sha256, path. Files not"
        echo "# listed here, or whose checksum differs, belong to the user and are never touched."
        printf '%s\n' "${!entry_lang[@]}" | LC_ALL=C sort | while IFS= read -r path; do
            [ -n "$path" ] && printf '%s\t%s\t%s\n' "${entry_lang[$path]}" "${entry_sum[$path]}" "$path"
        done
    } > "$manifest.tmp"
    mv "$manifest.tmp" "$manifest"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# render TEXT SPEED OUT: speak, trim silence at both ends, fade the tail,
# normalise, 16-bit mono at 48 kHz.
render() {
    local text="$1" speed="$2" out="$3"
    espeak-ng -v "$voice" -s "$speed" -w "$work/raw.wav" -- "$text"
    sox "$work/raw.wav" -D "$work/trimmed.wav" silence 1 0.01 0.5% reverse silence 1 0.01 0.5% reverse
    sox "$work/trimmed.wav" -D -b 16 -c 1 "$work/final.wav" fade 0.002 -0 0.01 norm -1 rate -v 48000
    mv "$work/final.wav" "$out"
}

# The app takes each kind from the first place where its folder exists.
earlier_folder() {
    local kind="$1" candidate
    for candidate in "/Library/Application Support/Vexora/Tempolis/$kind" \
                     "$HOME/Library/Application Support/Vexora/Tempolis/$kind" \
                     "/opt/Vexora/Tempolis/$kind"; do
        if [ -d "$candidate" ]; then
            echo "$candidate"
            return 0
        fi
    done
    return 1
}

generated=0
replaced=0
kept_user=0

# install_kind KIND SPEED then lines "file name|spoken text" on stdin
install_kind() {
    local kind="$1" speed="$2" folder="$dir/$1" ours=0 path name text target

    if [ "$using_default_dir" = 1 ] && found=$(earlier_folder "$kind"); then
        echo "voices: the app reads $kind from $found; nothing installed for $kind"
        cat > /dev/null
        return 0
    fi

    for path in "${!entry_lang[@]}"; do
        [[ "$path" == "$kind/"* ]] && ours=$((ours + 1))
    done

    # A folder with recordings none of which came from here is the user's own library.
    if [ "$ours" = 0 ] && compgen -G "$folder/*.wav" > /dev/null; then
        echo "voices: $folder holds your own recordings; nothing added"
        cat > /dev/null
        return 0
    fi

    mkdir -p "$folder"
    while IFS='|' read -r name text; do
        path="$kind/$name.wav"
        target="$folder/$name.wav"

        if [ -e "$target" ]; then
            if [ -n "${entry_sum[$path]:-}" ] && [ "$(checksum "$target")" = "${entry_sum[$path]}" ]; then
                [ "${entry_lang[$path]}" = "$lang" ] && continue
                render "$text" "$speed" "$target"
                replaced=$((replaced + 1))
            else
                # The user's file (or one of ours the user has since changed): theirs now.
                if [ -n "${entry_sum[$path]:-}" ]; then
                    unset 'entry_lang[$path]' 'entry_sum[$path]'
                    manifest_changed=1
                fi
                kept_user=$((kept_user + 1))
                continue
            fi
        elif [ -n "${entry_sum[$path]:-}" ]; then
            continue # generated once and deleted by the user since: stays deleted
        else
            render "$text" "$speed" "$target"
            generated=$((generated + 1))
        fi

        entry_lang["$path"]="$lang"
        entry_sum["$path"]="$(checksum "$target")"
        manifest_changed=1
        write_manifest # after every file, so an interrupted run loses nothing
    done
}

section_lines() {
    local key
    for key in "${section_keys[@]}"; do
        echo "$key|$(spoken_section "$key")"
    done
}

count_lines() {
    local n
    for n in 1 2 3 4 5 6 7 8; do
        echo "$n|$n"
    done
}

# Names at a brisk pace so that most fit in one beat; counts faster still.
install_kind sections 185 < <(section_lines)
install_kind counts 220 < <(count_lines)

if [ "$manifest_changed" = 1 ]; then
    write_manifest
fi

if [ $((generated + replaced)) = 0 ]; then
    echo "voices: voice library up to date ($lang) in $dir"
else
    echo "voices: $generated recordings generated, $replaced replaced, in $dir ($lang)"
fi
if [ "$kept_user" != 0 ]; then
    echo "voices: $kept_user of your own recordings left as they are"
fi
