#!/bin/sh
# Build and run every test three times: as is, under AddressSanitizer and
# UndefinedBehaviorSanitizer, and under ThreadSanitizer (messages of one
# system run on many threads at once).  Any failure or sanitizer report
# fails the run.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
"$here/scripts/install-deps.sh"
jobs=$(nproc 2>/dev/null || echo 2)

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$here/tests/tsan.supp"

# One preset of CMakePresets.json: build/, build-sanitize/, build-tsan/.
run_suite() {
    preset=$1
    echo "== build preset $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    echo "== test preset $preset"
    ctest --preset "$preset" -j "$jobs"
}

run_suite default
run_suite sanitize
run_suite tsan
"$here/scripts/memcheck.sh"
"$here/scripts/fuzz.sh" 20
"$here/scripts/package-check.sh"
echo "all tests passed, plain, under ASan/UBSan and under TSan"
