#!/bin/sh
# Build the libFuzzer targets (build-fuzz/: clang, AddressSanitizer,
# UndefinedBehaviorSanitizer) and run every target for SECONDS (default 20)
# on a copy of its seed corpus, all targets at once, after replaying the
# inputs under tests/fuzz/regressions/<target>/.  Any crash, leak,
# sanitizer report, broken invariant or time-out fails the run; the input
# that caused it is kept under build-fuzz/artifacts/<target>/.  Prints the
# executions each target made.
#
#   scripts/fuzz.sh [SECONDS]
set -eu
seconds=${1:-20}
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
dir=$here/build-fuzz
targets="options_reader read_status end_message tell_answer tls_answer socks_client message_source user_map milter_score
    milter_networks milter_subject_tag milter_folding"
jobs=$(nproc 2>/dev/null || echo 2)

echo "== build $dir (libFuzzer, ASan/UBSan)"
CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMTACLI_FUZZ=ON \
    -DBUILD_TESTING=OFF -DMTACLI_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1 || { cat "$dir/build.log"; exit 1; }

export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# One target: its regressions once each, then the timed run.  The outcome
# goes to $work/<target>/rc, the output to $work/<target>/log.
run_target() {
    t=$1
    out=$work/$t
    artifacts=$dir/artifacts/$t
    mkdir -p "$out/corpus" "$artifacts"
    cp "$here/tests/fuzz/corpus/$t/"* "$out/corpus/"
    set -- "$here/tests/fuzz/regressions/$t/"*
    if [ -e "$1" ]; then
        if ! "$dir/bin/fuzz_$t" -artifact_prefix="$artifacts/" "$@" >"$out/log" 2>&1; then
            echo 1 >"$out/rc"
            return
        fi
    fi
    # -timeout: no input takes more than a few milliseconds; ten seconds is
    # a hang.  -max_len keeps inputs to the size of real ones and leaves every
    # socket buffer room to hold one whole.
    if "$dir/bin/fuzz_$t" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/" "$out/corpus" >>"$out/log" 2>&1; then
        echo 0 >"$out/rc"
    else
        echo 1 >"$out/rc"
    fi
}

echo "== fuzz $seconds s each: $targets"
for t in $targets; do
    run_target "$t" &
done
wait

failed=""
for t in $targets; do
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t/log" | tail -n 1)
    if [ "$(cat "$work/$t/rc" 2>/dev/null || echo 1)" != 0 ]; then
        echo "== $t FAILED; its output ends:"
        tail -n 60 "$work/$t/log"
        echo "   (inputs kept in $dir/artifacts/$t/)"
        failed="$failed $t"
    else
        printf '%-18s %s executions, no finding\n' "$t" "${runs:-?}"
    fi
done
[ -z "$failed" ] || { echo "fuzzing found faults in:$failed"; exit 1; }
echo "fuzzing: every target ran $seconds s without a finding"
