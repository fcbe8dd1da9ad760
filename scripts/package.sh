#!/usr/bin/env bash
# Builds the Debian package of the plug-ins and the app (CPack, from the
# normal Release build). See usage below.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    cat << 'EOF'
Usage: scripts/package.sh [--no-build] [--output DIR]

Builds the Debian package vexora-tempolis_<version>_<arch>.deb: installs what
is missing (scripts/deps.sh app), builds everything (scripts/build.sh), then
packs the build's plug-ins and app with cpack. The default voice library is
generated (espeak-ng, sox) while the package is built and goes into it. When
lintian is installed, its findings are printed.

The package installs:
  /usr/lib/vst3/Vexora Tempolis.vst3          the VST3 plug-in
  /usr/lib/lv2/Vexora Tempolis.lv2            the LV2 plug-in
  /usr/bin/vexora-tempolis                    the standalone app, with a desktop
                                              entry and icon
  /usr/bin/vexora-tempolis-voices             voices in another language
  /usr/share/vexora-tempolis/sections, counts the default voice library (your
                                              own in ~/.config/Vexora/Tempolis
                                              is used first)

Install it with  sudo apt install ./build/package/vexora-tempolis_*.deb
remove it with   sudo apt purge vexora-tempolis

  --no-build     pack what the build folder holds (built before)
  --output DIR   where the .deb goes (default: <build>/package)
  -h, --help     print this and exit (installs, builds and packs nothing)

Environment: VEXORA_BUILD_DIR  build folder (default: build)
EOF
}

build=1
output=""
while [ $# -gt 0 ]; do
    case "$1" in
        --no-build) build=0; shift ;;
        --output) output="${2:-}"; shift 2 ;;
        --output=*) output="${1#--output=}"; shift ;;
        -h | --help) usage; exit 0 ;;
        *) echo "package: unknown option $1" >&2; usage >&2; exit 2 ;;
    esac
done

build_dir="${VEXORA_BUILD_DIR:-build}"
output="${output:-$build_dir/package}"

if [ "$build" = 1 ]; then
    scripts/deps.sh app
    scripts/build.sh
fi

if [ ! -f "$build_dir/CPackConfig.cmake" ]; then
    echo "package: $build_dir has no package configuration; build first (scripts/package.sh without --no-build)" >&2
    exit 1
fi

mkdir -p "$output"
output="$(cd "$output" && pwd)"
echo "package: packing $build_dir into $output"
rm -f "$output"/vexora-tempolis_*.deb
# The staging tree stays inside the output folder.
cpack --config "$build_dir/CPackConfig.cmake" -B "$output" > "$output/cpack.log" 2>&1 || {
    cat "$output/cpack.log"
    exit 1
}
rm -rf "$output/_CPack_Packages"

deb=$(ls "$output"/vexora-tempolis_*.deb)
echo "package: $deb"
if command -v lintian > /dev/null; then
    echo "package: lintian says (README.md, \"Building the package\", explains each warning):"
    lintian --info --no-tag-display-limit "$deb" || true
fi
