# Sourced: sets the sanitizer options for the test runs and the fuzzers.
#   . scripts/sanitizer-env.sh REPORT_DIR
# Reports go to REPORT_DIR/<sanitizer>.<pid> instead of the terminal, so that a
# report from any process (a test, the standalone app, a helper server) is kept
# and can fail the run; REPORT_DIR empty: reports go to the terminal.
# Suppressions (tests/*.supp) name only faults inside JUCE or system libraries.
case "${1:-}" in
    -h | --help)
        cat << 'EOF'
Usage: . scripts/sanitizer-env.sh REPORT_DIR

Sourced (not run): exports ASAN_OPTIONS, LSAN_OPTIONS, UBSAN_OPTIONS and
TSAN_OPTIONS for the sanitizer builds, with the suppressions in tests/*.supp.
Reports go to REPORT_DIR/<sanitizer>.<pid>; with REPORT_DIR "" they go to the
terminal.

  -h, --help   print this (sets nothing)
EOF
        return 0 2> /dev/null || exit 0
        ;;
esac
vexora_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
vexora_reports="${1:-}"

vexora_log() { [ -n "$vexora_reports" ] && echo ":log_path=$vexora_reports/$1" || true; }

export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1$(vexora_log asan)"
export LSAN_OPTIONS="suppressions=$vexora_root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1$(vexora_log ubsan)"
export TSAN_OPTIONS="suppressions=$vexora_root/tests/tsan.supp:second_deadlock_stack=1:history_size=4$(vexora_log tsan)"
unset vexora_root vexora_reports
unset -f vexora_log
