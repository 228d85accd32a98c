# timed_run.sh - sourced by the comparison scripts of bench/: one command
# timed by the wall clock.  The script sets `here` (its own directory) and
# `timed_run_name` (how its failures are named) before it sources this
# file, and `work` (a scratch directory) before it calls run.

now() { date +%s%N; }

# run LABEL COMMAND...: the command once, its wall time in nanoseconds in
# $took; its output goes to $work/out, and a failure shows the end of it
# and ends the script.
run() {
    local label=$1 start
    shift
    start=$(now)
    "$@" >"$work/out" 2>&1 || {
        echo "$timed_run_name: $label failed:" >&2
        tail -5 "$work/out" >&2
        exit 1
    }
    took=$(($(now) - start))
}

# compare_setup [COUNT]: sets root (the source tree, above $here), build
# (BUILD_DIR, default build, taken under root unless absolute), count
# (COUNT, default 200) and bmicheck (built in build); ends the script when
# bmicheck is not built or spamc is not installed.
compare_setup() {
    root=$(dirname "$here")
    build=${BUILD_DIR:-build}
    case "$build" in /*) ;; *) build="$root/$build" ;; esac
    count=${1:-200}
    bmicheck="$build/bin/bmicheck"
    [ -x "$bmicheck" ] || { echo "$timed_run_name: build bmicheck first ($bmicheck)" >&2; exit 1; }
    command -v spamc >/dev/null || { echo "$timed_run_name: spamc is not installed" >&2; exit 1; }
}
