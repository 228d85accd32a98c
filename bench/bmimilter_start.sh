# bmimilter_start.sh - sourced by the milter benchmarks.
#
# start_bmimilter LOG SOCKET OPTIONS: the built bmimilter ($build) in the
# foreground, in the background of the calling script, with the plug-in
# built beside it; its output goes to LOG.  Sets milter_pid, and returns
# once it listens (at most 10 s; otherwise the log is shown and the
# script exits).
start_bmimilter() {
    "$build/bin/bmimilter" --foreground --allow-root --options "$3" --socket "$2" \
        --plugin "$build/lib/libmtacli_spamassassin.so" >"$1" 2>&1 &
    milter_pid=$!
    local _
    for _ in $(seq 100); do
        grep -q "listening on" "$1" && return 0
        sleep 0.1
    done
    cat "$1" >&2
    exit 1
}
