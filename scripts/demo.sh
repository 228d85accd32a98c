#!/bin/bash
# demo.sh - the plug-in's main job, end to end, on this machine.
#
# Builds the project, starts a private SpamAssassin daemon on loopback,
# and runs every sample message in examples/messages through the plug-in
# with the command-line host bmicheck.  The expected outcome is a spam
# verdict for gtube.eml and none for plain.eml; the script exits 0 when
# that is what happened and nonzero otherwise, and says which in its last
# line.  The daemon is stopped by its pid on every way out.
#
# The build goes to build/ (MTACLI_BUILD_DIR names another folder).
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

say() { echo "demo: $*"; }

# As root this installs what is missing; otherwise it names the one
# command to run and stops.
if ! scripts/install-deps.sh; then
    say "FAILED: required packages are missing (see the command above)"
    exit 1
fi

build=${MTACLI_BUILD_DIR:-build}
say "building (cmake -S . -B $build && cmake --build $build)"
if ! cmake -S . -B "$build" >/dev/null; then
    say "FAILED: cmake could not configure the build"
    exit 1
fi
if ! cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" >"$build/demo-build.log" 2>&1; then
    tail -n 30 "$build/demo-build.log" >&2
    say "FAILED: the build failed (full log in $build/demo-build.log)"
    exit 1
fi

work=$(mktemp -d /tmp/mtacli-demo-XXXXXX)
cleanup() {
    scripts/spamd-private.sh stop "$work/spamd" || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'say "INTERRUPTED: stopped before the run was complete"; exit 130' INT
trap 'say "INTERRUPTED: stopped before the run was complete"; exit 143' TERM

say "starting a private spamd on 127.0.0.1"
if ! scripts/spamd-private.sh start "$work/spamd"; then
    say "FAILED: the private spamd did not start (see above)"
    exit 1
fi
port=$(sed -n 's/^PORT=//p' "$work/spamd/env")

# USE_CHECK=0 asks for SYMBOLS, so the verdict lines show the rules that
# fired; MODE=1 makes a spam verdict its own destination (ham goes to
# "Default"); a short time-out keeps a stuck daemon from stalling the demo.
cat >"$work/demo.options" <<EOF
# options for the demo's private spamd
HOST=127.0.0.1
PORT=$port
USE_CHECK=0
MODE=1
TIMEOUT=30
EOF

bmicheck=$build/bin/bmicheck
messages=(examples/messages/*)

if [ ! -x "$bmicheck" ]; then
    say "NOTE: $bmicheck is not built yet, so the plug-in cannot run."
    say "NOTE: showing the daemon's own answers instead (this is NOT the plug-in):"
    for m in "${messages[@]}"; do
        echo "== $m"
        python3 scripts/spamc-probe.py request "$port" SYMBOLS "$m"
    done
    say "NOT RUN: the daemon works, but bmicheck is missing, so the plug-in was not exercised"
    exit 1
fi

# Exit codes of bmicheck: 0 all ham, 1 some spam, 2 usage or options
# error, 3 a check failed.
run_check() {
    local rc=0
    "$bmicheck" --options "$work/demo.options" "$@" || rc=$?
    return "$rc"
}

say "$bmicheck --options $work/demo.options ${messages[*]}"
all_rc=0
run_check "${messages[@]}" || all_rc=$?

# Each sample once more on its own, so its verdict is known for certain.
gtube_rc=0
run_check examples/messages/gtube.eml >/dev/null 2>&1 || gtube_rc=$?
plain_rc=0
run_check examples/messages/plain.eml >/dev/null 2>&1 || plain_rc=$?

if [ "$all_rc" -eq 1 ] && [ "$gtube_rc" -eq 1 ] && [ "$plain_rc" -eq 0 ]; then
    say "OK: gtube.eml was flagged as spam and plain.eml was not, as expected"
    exit 0
fi
say "UNEXPECTED: bmicheck exited $all_rc for all messages (want 1), $gtube_rc for gtube.eml (want 1), $plain_rc for plain.eml (want 0)"
exit 1
