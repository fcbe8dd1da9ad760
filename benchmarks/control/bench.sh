#!/usr/bin/env bash
# Command received to song switch visible, with 100 phones polling: builds
# VexoraStageControlBench and runs it inside a private network namespace.
#   benchmarks/control/bench.sh [ROUNDS] [PHONES]
# Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${VEXORA_BUILD_DIR:-build}"
if [ -z "${VEXORA_BENCH_IN_NETNS:-}" ]; then
    VEXORA_BUILD_DIR="$build" scripts/build.sh --target VexoraStageControlBench -DVEXORA_BENCHMARKS=ON
    VEXORA_BENCH_IN_NETNS=1 exec scripts/netns.sh "$0" "$@"
fi
"$build/benchmarks/VexoraStageControlBench" "${1:-200}" "${2:-100}"
