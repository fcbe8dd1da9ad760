#!/usr/bin/env bash
# Installs what is missing, builds, installs the default voice library if the
# user has none, and starts the standalone app.
#   scripts/run.sh              on this machine's network
#   scripts/run.sh --isolated   inside a private network namespace (loopback only)
#   scripts/run.sh --lang de    the voice library's language (en, es, de, fr, pt, pt-br;
#                               see scripts/voices.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    cat << 'EOF'
Usage: scripts/run.sh [--isolated] [--lang LANG]

Installs what is missing (Debian packages, npm packages), builds the standalone
app, installs the default voice library if you have none, and starts it.

  --isolated    start the app in a private network namespace (loopback only)
  --lang LANG   language of the default voice library: en (default), es, de,
                fr, pt, pt-br
  -h, --help    print this and exit (installs and builds nothing)

Environment: VEXORA_BUILD_DIR  build folder (default: build)

The app listens on TCP 8765 (the crew web app: phones open the address the
window shows, http://vexora.local:8765 while the name is published) and
TCP 8766 (master/slave sync), sends multicast to 239.42.7.1:46810 (UDP) and
publishes its name over mDNS (UDP 5353). See "Ports and firewall" in README.md.
EOF
}

isolated=0
voice_lang=en
while [ $# -gt 0 ]; do
    case "$1" in
        --isolated) isolated=1; shift ;;
        --lang) voice_lang="${2:-}"; shift 2 ;;
        --lang=*) voice_lang="${1#--lang=}"; shift ;;
        -h | --help) usage; exit 0 ;;
        *) echo "run: unknown option $1" >&2; usage >&2; exit 2 ;;
    esac
done

scripts/deps.sh app
scripts/build.sh --target VexoraTempolis_Standalone
scripts/voices.sh --lang "$voice_lang" || echo "run: the default voice library could not be installed; cues need recordings" >&2

app="${VEXORA_BUILD_DIR:-build}/VexoraTempolis_artefacts/Release/Standalone/Vexora Tempolis"

launch=("$app")
if [ -z "${DISPLAY:-}" ]; then
    echo "run: no DISPLAY, starting the app under Xvfb"
    launch=(xvfb-run -a "$app")
fi
if [ "$isolated" = 1 ]; then
    launch=(scripts/netns.sh "${launch[@]}")
fi

echo "run: starting Vexora Tempolis"
exec "${launch[@]}"
