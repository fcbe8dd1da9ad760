#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test inside a private
# network namespace. Extra arguments go to ctest (e.g. -R Timeline).
#   scripts/test.sh [--sanitize address|thread] [ctest arguments...]
# --sanitize address: ASan + UBSan build in build-asan; thread: TSan in
# build-tsan (VEXORA_BUILD_DIR overrides the folder). Every sanitizer report,
# from any process the tests start, is written to <build>/sanitizer-reports;
# the run fails when a report is there, even if every test passed.
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
    -h | --help)
        cat << 'EOF'
Usage: scripts/test.sh [--sanitize address|thread] [CTEST_ARGS...]

Installs what is missing (Debian packages, npm packages), builds with the tests
and runs every test inside a private network namespace (nothing a test sends
leaves the machine). Extra arguments go to ctest, e.g.
  scripts/test.sh -R HttpServer          only the tests whose name matches
  scripts/test.sh -R CommsWebClient      the web client in headless Chromium

  --sanitize address   ASan + UBSan build in build-asan
  --sanitize thread    TSan build in build-tsan
                       every sanitizer report of any process the tests start
                       lands in <build>/sanitizer-reports; the run fails when
                       one is there, even if every test passed
  -h, --help           print this and exit (installs and builds nothing)

Environment: VEXORA_BUILD_DIR  build folder (default: build, build-asan, build-tsan)
EOF
        exit 0
        ;;
esac

sanitize=""
if [ "${1:-}" = --sanitize ]; then
    sanitize="$2"
    shift 2
fi

case "$sanitize" in
    "") build_dir="${VEXORA_BUILD_DIR:-build}" ;;
    address) build_dir="${VEXORA_BUILD_DIR:-build-asan}" ;;
    thread) build_dir="${VEXORA_BUILD_DIR:-build-tsan}" ;;
    *) echo "test: unknown sanitizer '$sanitize' (address or thread)" >&2; exit 2 ;;
esac

scripts/deps.sh test
# A sanitizer build makes only what the suite runs (not the VST3 and LV2
# plug-ins); the normal build makes everything.
targets=()
[ -z "$sanitize" ] || targets=(--target VexoraSuitePrograms)
VEXORA_BUILD_DIR="$build_dir" scripts/build.sh "${targets[@]}" -DVEXORA_TESTS=ON -DVEXORA_SANITIZE="$sanitize"

reports=""
if [ -n "$sanitize" ]; then
    reports="$PWD/$build_dir/sanitizer-reports"
    rm -rf "$reports"
    mkdir -p "$reports"
    # shellcheck source=scripts/sanitizer-env.sh
    . scripts/sanitizer-env.sh "$reports"
fi

# Tests left out under a sanitizer, each with its reason. Two are not even
# registered there: Ardour's end-to-end test (Ardour cannot load a plug-in
# built against a sanitizer runtime it does not carry) and the Debian package
# test (it packs the VST3 and LV2 plug-ins, which a sanitizer stage does not
# build, and a package is made from the normal build only).
left_out=()
if [ -n "$sanitize" ]; then
    # The web client in Chromium: two minutes on its own (it runs alone), the
    # longest test; the crew server it talks to runs under the sanitizer in
    # the server's own tests. Left out to keep CI's three suites in its time.
    left_out+=('^CommsWebClientInBrowser$')
    # Installs the VST3 and LV2 plug-ins, which a sanitizer stage does not build.
    left_out+=('^InstallScriptIntoATemporaryHome$')
fi
if [ "$sanitize" = thread ]; then
    # Opens the window (and builds its 1000-row marker list) several times
    # among a thousand crossings; under TSan one build takes tens of seconds.
    # Each firing path it drives runs under TSan in the other ShowTiming tests.
    left_out+=('^ShowTimingTest\.AThousandCrossingsFireOnceEachWithTheWindowOpenClosedAndToggled$')
    # Backup take-over is judged by wall-clock silence (no frame for 2 s, the
    # relay's pings included), and these tests bound the take-over time to
    # 2.5 s; not yet measured under TSan's slowdown.
    left_out+=('^BackupMode\.')
fi
# Not left out, but bounded only in the normal build: the crew server's attack
# tests (CrewServerAttack.*) check in every stage that each phone poll is
# answered 200 under the flood and the /messages amplification, and print the
# phones' latency; the bound on that latency (p99 under 50 ms) is a figure of
# the normal build, since a sanitizer's slowdown alone can exceed it.
excluded=()
if [ ${#left_out[@]} -gt 0 ]; then
    excluded=(-E "$(IFS='|'; echo "${left_out[*]}")")
    echo "test: left out under this sanitizer: ${excluded[1]}"
fi

echo "test: running the test suite${sanitize:+ ($sanitize sanitizer)}"
status=0
scripts/netns.sh ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" "${excluded[@]}" "$@" || status=$?

if [ -n "$reports" ] && [ -n "$(ls -A "$reports")" ]; then
    echo "test: sanitizer reports in $reports:"
    for f in "$reports"/*; do
        echo "---- $f"
        cat "$f"
    done
    echo "test: FAILED: $(ls "$reports" | wc -l) sanitizer report(s)"
    exit 1
fi

exit $status
