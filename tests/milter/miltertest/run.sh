#!/bin/bash
# run.sh SCRIPT PEER_DIR BMIMILTER PLUGIN
#
# Runs one miltertest script against bmimilter, with the plug-in pointed
# at the spamd fixture (PEER_DIR/spamd/env).  The script starts the filter
# itself; miltertest ends it with SIGTERM when the script is done.  The run
# passes when miltertest does, bmimilter stopped cleanly, and bmimilter's
# log holds every fragment the script names on a "-- log: " line.
# A script that loads policy_common.lua gets scored_spamd.py, a daemon
# whose verdict each message chooses, as SCORED_OPTIONS (CHECK) and
# SCORED_SYMBOLS_OPTIONS (USE_CHECK=0), and its list of requests as
# REQUESTS.  WORK is a directory the script may write, LOG bmimilter's
# log as it grows.  MILTERTEST_START_WAIT (default 10) is how many seconds
# bmimilter may take to listen (more under valgrind).
set -eu
[ $# -eq 4 ] || { echo "usage: $0 SCRIPT PEER_DIR BMIMILTER PLUGIN" >&2; exit 2; }
script=$1
peer_dir=$2
bmimilter=$3
plugin=$4
here=$(cd "$(dirname "$0")" && pwd)
probe="$here/../../../scripts/spamc-probe.py"

command -v miltertest >/dev/null || { echo "miltertest is not installed (scripts/install-deps.sh)" >&2; exit 1; }
spamd_port=$(sed -n 's/^PORT=//p' "$peer_dir/spamd/env" 2>/dev/null || true)
[ -n "$spamd_port" ] || { echo "no spamd fixture at $peer_dir/spamd/env" >&2; exit 1; }
# A loopback port nothing listens on stands for a spamd that is down.
down_port=$(python3 "$probe" free-port 1)

work=$(mktemp -d /tmp/miltertest.XXXXXX)
scored=
trap '[ -z "$scored" ] || kill "$scored" 2>/dev/null || true; rm -rf "$work"' EXIT
printf 'HOST=127.0.0.1\nPORT=%s\nTIMEOUT=30\n' "$spamd_port" >"$work/up.options"
printf 'HOST=127.0.0.1\nPORT=%s\nTIMEOUT=30\n' "$down_port" >"$work/down.options"
if grep -q 'policy_common.lua' "$script"; then
    python3 "$here/scored_spamd.py" "$work/scored.port" "$work/requests" 200 &
    scored=$!
    for _ in $(seq 1 100); do
        [ -s "$work/scored.port" ] && break
        sleep 0.1
    done
    scored_port=$(cat "$work/scored.port" 2>/dev/null || true)
    [ -n "$scored_port" ] || { echo "the scored daemon did not start" >&2; exit 1; }
    printf 'HOST=127.0.0.1\nPORT=%s\nTIMEOUT=30\n' "$scored_port" >"$work/scored.options"
    printf 'HOST=127.0.0.1\nPORT=%s\nTIMEOUT=30\nUSE_CHECK=0\n' "$scored_port" >"$work/symbols.options"
fi

status=0
timeout 180 miltertest -s "$script" -D HERE="$here" -D BMIMILTER="$bmimilter" -D PLUGIN="$plugin" \
    -D START_WAIT="${MILTERTEST_START_WAIT:-10}" -D SOCKET="local:$work/milter.sock" -D OPTIONS="$work/up.options" -D DOWN_OPTIONS="$work/down.options" \
    -D SCORED_OPTIONS="$work/scored.options" -D SCORED_SYMBOLS_OPTIONS="$work/symbols.options" -D REQUESTS="$work/requests" \
    -D WORK="$work" -D LOG="$work/bmimilter.log" \
    >"$work/miltertest.out" 2>"$work/bmimilter.log" || status=$?

failed=0
if [ "$status" -ne 0 ]; then
    echo "miltertest failed (exit $status):"
    cat "$work/miltertest.out"
    failed=1
fi
wanted() {
    grep -F -q -- "$1" "$work/bmimilter.log" || { echo "bmimilter's log lacks: '$1'"; failed=1; }
}
wanted "bmimilter: stopped"
while IFS= read -r fragment; do
    wanted "$fragment"
done < <(sed -n 's/^-- log: //p' "$script")
if [ "$failed" -ne 0 ]; then
    echo "--- bmimilter's log:"
    cat "$work/bmimilter.log"
    exit 1
fi
echo "$(basename "$script"): passed"
