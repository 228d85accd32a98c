#!/bin/sh
# bench-compare.sh [--real-spamd] [mtacli_compare options...]
#
# Builds mtacli_compare and runs it: the plug-in, the two floor clients
# (one that waits for the daemon's close, one that half-closes) and spamc
# side by side against one canned daemon, for 4 KiB and 100 KiB messages
# at 1, 2, 4, ... threads up to the core count, with the system calls per
# message counted by perf.  The table goes to standard output and to
# $BUILD_DIR/bench/compare.txt, the plot to $BUILD_DIR/bench/compare.png
# (with its data and gnuplot script beside it).
#
# --real-spamd starts a private spamd on loopback (scripts/spamd-private.sh)
# and runs the plug-in and spamc against it on examples/messages/, writing
# $BUILD_DIR/bench/compare-spamd.txt; the daemon is stopped afterwards.
#
# As root the run goes into a network namespace of its own (unshare -n,
# with only lo up): the hundreds of thousands of connections leave their
# TIME_WAIT sockets there, not in the machine's namespace, so neither one
# point weighs on the next run nor the run on anything else.  Without root
# it runs in place; wait a minute between runs then (a TIME_WAIT socket
# lives 60 s).
#
# BUILD_DIR (default build) is the CMake build directory.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac

if [ "${BENCH_COMPARE_INSIDE:-}" != 1 ]; then
    "$here/install-deps.sh"
    cmake -S "$root" -B "$build" >/dev/null
    cmake --build "$build" -j "$(nproc)" --target mtacli_compare >/dev/null
    mkdir -p "$build/bench"
    if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
        exec env BENCH_COMPARE_INSIDE=1 BUILD_DIR="$build" unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
    fi
    echo "bench-compare: not root, so running in this network namespace" >&2
fi

program="$build/bin/mtacli_compare"
if [ "${1:-}" = --real-spamd ]; then
    shift
    dir=$(mktemp -d /tmp/bench-compare-spamd.XXXXXX)
    trap '"$here/spamd-private.sh" stop "$dir" >/dev/null 2>&1 || true; rm -rf "$dir"' EXIT INT TERM
    "$here/spamd-private.sh" start "$dir" >/dev/null
    # shellcheck disable=SC1091
    . "$dir/env"
    "$program" --real-spamd --host "$HOST" --port "$PORT" --spamd-pid "$PID" "$@" \
        "$root"/examples/messages/*.eml | tee "$build/bench/compare-spamd.txt"
else
    "$program" --plot "$build/bench/compare.png" "$@" | tee "$build/bench/compare.txt"
fi
