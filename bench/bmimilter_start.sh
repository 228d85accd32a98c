# bmimilter_start.sh - sourced by the milter benchmarks, after they set
# `here` to their own directory.
#
# It sets `root` (the source tree) and `build` (BUILD_DIR, default build,
# taken from the tree when relative).
#
# count_argument VALUE NAME: VALUE when it is a whole number above 0;
# otherwise the usage line with NAME as the argument, and exit 2.
#
# start_bmimilter LOG SOCKET OPTIONS: the built bmimilter ($build) in the
# foreground, in the background of the calling script, with the plug-in
# built beside it; its output goes to LOG.  Sets milter_pid, and returns
# once it listens (at most 10 s; otherwise the log is shown and the
# script exits).  A script that sets the array milter_runner has it run
# bmimilter (e.g. ip netns exec NS).
start_bmimilter() {
    "${milter_runner[@]}" "$build/bin/bmimilter" --foreground --allow-root --options "$3" --socket "$2" \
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

milter_runner=()
root=$(dirname "$here")
build=${BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac

count_argument() {
    case "$1" in
    '' | *[!0-9]* | 0)
        echo "usage: $0 [$2]" >&2
        exit 2
        ;;
    esac
    printf '%s' "$1"
}
