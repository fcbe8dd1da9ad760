#!/usr/bin/env bash
# Configures and builds into build/ (Release).
#   scripts/build.sh [--target NAME] [cmake configure options...]
# e.g. scripts/build.sh -DVEXORA_SANITIZE=address
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
    -h | --help)
        cat << 'EOF'
Usage: scripts/build.sh [--target NAME] [CMAKE_CONFIGURE_OPTIONS...]

Configures and builds Vexora Tempolis (Release) inside a private network
namespace. Run scripts/deps.sh first on a fresh machine.

  --target NAME   build only this target (e.g. VexoraTempolis_Standalone)
  -DNAME=VALUE    passed to cmake, e.g. -DVEXORA_TESTS=ON, -DVEXORA_SANITIZE=address
  -h, --help      print this and exit (configures and builds nothing)

Environment: VEXORA_BUILD_DIR  build folder (default: build)
Artefacts: <build>/VexoraTempolis_artefacts/Release/{VST3,LV2,Standalone}/
EOF
        exit 0
        ;;
esac

target=()
if [ "${1:-}" = --target ]; then
    target=(--target "$2")
    shift 2
fi

build_dir="${VEXORA_BUILD_DIR:-build}"
mkdir -p "$build_dir"
echo "build: configuring $build_dir"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release "$@" > "$build_dir/configure.log" 2>&1 || { cat "$build_dir/configure.log"; exit 1; }
echo "build: compiling ${target[*]:-everything} (a few minutes on a fresh machine)"
# JUCE writes the LV2 manifest by loading the freshly built plug-in, which then
# starts its network services (multicast hello, ports 8765 and 8766): build in
# a private network namespace so that nothing leaves the machine.
scripts/netns.sh cmake --build "$build_dir" -j "$(nproc)" "${target[@]}"
