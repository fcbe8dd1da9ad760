#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for a while
# inside a private network namespace, starting from its seeds.
#   scripts/fuzz.sh [SECONDS] [TARGET...]      (default: 30 s, every target)
# e.g. scripts/fuzz.sh 600 FuzzCommsRequest    ten minutes on one target
# New inputs collect in build-fuzz/corpus/<target> and are reused by the next
# run; a crashing input is written to build-fuzz/crashes/<target>-crash-<hash>:
# fix the fault, then keep the input in fuzz/seeds/<target>/.
# VEXORA_FUZZ_JOBS=N runs N targets at a time (default 1).
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
    -h | --help)
        cat << 'EOF'
Usage: scripts/fuzz.sh [SECONDS] [TARGET...]

Builds the libFuzzer targets (clang, ASan + UBSan) in build-fuzz and runs each
for SECONDS (default 30) inside a private network namespace, starting from its
seeds in fuzz/seeds/<target>/.
  scripts/fuzz.sh 600 FuzzCommsRequest    ten minutes on one target

New inputs collect in build-fuzz/corpus/<target>; a crashing input is written
to build-fuzz/crashes/<target>-crash-<hash>, the target's log to
build-fuzz/logs/.

  -h, --help   print this and exit (builds and runs nothing)

Environment: VEXORA_FUZZ_JOBS       targets run at a time (default 1)
             VEXORA_FUZZ_BUILD_DIR  build folder (default build-fuzz)
EOF
        exit 0
        ;;
esac

seconds="${1:-30}"
shift || true
build_dir="${VEXORA_FUZZ_BUILD_DIR:-build-fuzz}"
jobs="${VEXORA_FUZZ_JOBS:-1}"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=($(sed -n '/^set (VEXORA_FUZZ_TARGETS/,/)/p' fuzz/CMakeLists.txt | grep -o 'Fuzz[A-Za-z]*'))
fi

scripts/deps.sh test
CC=clang CXX=clang++ VEXORA_BUILD_DIR="$build_dir" scripts/build.sh --target VexoraFuzzers \
    -DVEXORA_FUZZERS=ON -DVEXORA_SANITIZE=address -DVEXORA_TESTS=OFF

# shellcheck source=scripts/sanitizer-env.sh
. scripts/sanitizer-env.sh ""
mkdir -p "$build_dir/crashes" "$build_dir/logs"

run_one() {
    local target="$1"
    mkdir -p "$build_dir/corpus/$target"
    # -rss_limit_mb: the processor's targets hold a whole plug-in instance.
    if scripts/netns.sh "$build_dir/fuzz/$target" -max_total_time="$seconds" -rss_limit_mb=4096 \
        -timeout=20 -print_final_stats=1 -artifact_prefix="$build_dir/crashes/$target-" \
        "$build_dir/corpus/$target" "fuzz/seeds/$target" > "$build_dir/logs/$target.log" 2>&1; then
        result=ok
    else
        result=FAILED
    fi
    # The last status line carries coverage; the final stats the run count.
    local cov runs
    cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$build_dir/logs/$target.log" | tail -1 || true)
    runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$build_dir/logs/$target.log" | grep -o '[0-9]*$' || true)
    local took="in ${seconds} s"
    [ "$result" = ok ] || took="before it stopped"
    echo "fuzz: $target $result: ${runs:-?} executions $took, ${cov:-no coverage line}, corpus $(ls "$build_dir/corpus/$target" | wc -l) inputs"
    if [ "$result" != ok ]; then
        tail -60 "$build_dir/logs/$target.log"
        return 1
    fi
}

echo "fuzz: running ${#targets[@]} target(s) for $seconds s each, $jobs at a time"
failed=0
pids=()
for target in "${targets[@]}"; do
    run_one "$target" &
    pids+=($!)
    if [ ${#pids[@]} -ge "$jobs" ]; then
        wait "${pids[0]}" || failed=1
        pids=("${pids[@]:1}")
    fi
done
for pid in "${pids[@]}"; do
    wait "$pid" || failed=1
done

if [ $failed != 0 ]; then
    echo "fuzz: FAILED (inputs in $build_dir/crashes)"
    exit 1
fi
echo "fuzz: every target ran clean"
