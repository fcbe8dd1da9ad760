#!/usr/bin/env bash
# scripts/format.sh         formats every C++ source in place
# scripts/format.sh --check fails when a file is not formatted
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
    -h | --help)
        cat << 'EOF'
Usage: scripts/format.sh [--check]

Formats every C++ source of the project in place with clang-format and the
repository's .clang-format.

  --check      change nothing; fail when a file is not formatted
  -h, --help   print this and exit
EOF
        exit 0
        ;;
esac
files=$(git ls-files 'source/*.cpp' 'source/*.h' 'tests/*.cpp' 'tests/*.h' 'benchmarks/*.cpp' 'benchmarks/*.h' 'fuzz/*.cpp' 'fuzz/*.h')
if [ "${1:-}" = --check ]; then
    clang-format --dry-run --Werror $files
else
    clang-format -i $files
fi
