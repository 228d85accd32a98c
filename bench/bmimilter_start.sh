# bmimilter_start.sh - sourced by the milter benchmarks, after they set
# `here` to their own directory.
#
# It sets `root` (the source tree) and `build` (BUILD_DIR, default build,
# taken from the tree when relative).
#
# count_argument VALUE NAME: VALUE when it is a whole number above 0;
# otherwise the usage line with NAME as the argument, and exit 2.
#
# in_own_network_namespace: whether this is the run that
# enter_own_network_namespace started.
#
# enter_own_network_namespace "$@": as root, the calling script again with
# its arguments in a network namespace of its own (unshare -n, only lo
# up), so that the plug-in's connections leave their TIME_WAIT sockets
# there; otherwise a line says it runs in this one, and it returns.
#
# start_canned_spamd DIR OPTIONS: bench/canned_spamd.py in the background
# (sets spamd_pid), its port written to DIR/spamd.port, and OPTIONS an
# options file that points the plug-in at it; exits when it does not
# start within 10 s.
#
# start_bmimilter LOG SOCKET OPTIONS: the built bmimilter ($build) in the
# foreground, in the background of the calling script, with the plug-in
# built beside it; its output goes to LOG.  Sets milter_pid, and returns
# once it listens (at most 10 s; otherwise the log is shown and the
# script exits).  A script that sets the array milter_runner has it run
# bmimilter (e.g. ip netns exec NS).
in_own_network_namespace() { [ "${MILTER_BENCH_INSIDE:-}" = 1 ]; }

enter_own_network_namespace() {
    if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
        exec env MILTER_BENCH_INSIDE=1 BUILD_DIR="$build" unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
    fi
    echo "$(basename "$0" .sh): not root, so running in this network namespace" >&2
}

start_canned_spamd() {
    python3 "$here/canned_spamd.py" "$1/spamd.port" &
    spamd_pid=$!
    local _
    for _ in $(seq 100); do
        [ -s "$1/spamd.port" ] && break
        sleep 0.1
    done
    [ -s "$1/spamd.port" ] || { echo "$(basename "$0" .sh): the canned spamd did not start" >&2; exit 1; }
    printf 'HOST=127.0.0.1\nPORT=%s\nTIMEOUT=30\n' "$(cat "$1/spamd.port")" >"$2"
}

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
