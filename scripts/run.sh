#!/usr/bin/env bash
# Installs what is missing, builds, installs the default voice library if the
# user has none, and starts the standalone app.
#   scripts/run.sh              on this machine's network
#   scripts/run.sh --isolated   inside a private network namespace (loopback only)
set -euo pipefail
cd "$(dirname "$0")/.."

isolated=0
for arg in "$@"; do
    case "$arg" in
        --isolated) isolated=1 ;;
        *) echo "run: unknown option $arg" >&2; exit 2 ;;
    esac
done

scripts/deps.sh app
scripts/build.sh --target VexoraTempolis_Standalone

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
