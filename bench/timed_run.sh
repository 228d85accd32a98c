# timed_run.sh - sourced by the comparison scripts of bench/: one command
# timed by the wall clock.  The script sets `work` (a scratch directory)
# and `timed_run_name` (how its failures are named) before it calls run.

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
