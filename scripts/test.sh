#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test inside a private
# network namespace. Extra arguments go to ctest (e.g. -R Timeline).
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
    -h | --help)
        cat << 'EOF'
Usage: scripts/test.sh [CTEST_ARGS...]

Installs what is missing (Debian packages, npm packages), builds with the tests
and runs every test inside a private network namespace (nothing a test sends
leaves the machine). Extra arguments go to ctest, e.g.
  scripts/test.sh -R HttpServer          only the tests whose name matches
  scripts/test.sh -R CommsWebClient      the web client in headless Chromium

  -h, --help    print this and exit (installs and builds nothing)

Environment: VEXORA_BUILD_DIR  build folder (default: build)
EOF
        exit 0
        ;;
esac

scripts/deps.sh test
scripts/build.sh -DVEXORA_TESTS=ON

echo "test: running the test suite"
scripts/netns.sh ctest --test-dir "${VEXORA_BUILD_DIR:-build}" --output-on-failure -j "$(nproc)" "$@"
