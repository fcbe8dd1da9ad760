#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test inside a private
# network namespace. Extra arguments go to ctest (e.g. -R Timeline).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh test
scripts/build.sh -DVEXORA_TESTS=ON

echo "test: running the test suite"
scripts/netns.sh ctest --test-dir "${VEXORA_BUILD_DIR:-build}" --output-on-failure -j "$(nproc)" "$@"
