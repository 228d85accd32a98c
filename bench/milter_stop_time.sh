#!/bin/bash
# milter_stop_time.sh [ROUNDS]
#
# How long bmimilter takes from SIGTERM to its exit when no message is in
# flight, ROUNDS times (default 5) each for an idle milter and for one
# that a mail server keeps a silent connection open to (a session that
# has sent no message).  The plug-in points at a port nothing listens on:
# no message is sent.  One row a round, and the slowest of each kind.
#
# BUILD_DIR (default build) is the CMake build directory.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bmimilter_start.sh
. "$here/bmimilter_start.sh"
rounds=$(count_argument "${1:-5}" ROUNDS)

work=$(mktemp -d /tmp/milter_stop_time.XXXXXX)
holder=
trap '[ -z "$holder" ] || kill "$holder" 2>/dev/null || true; rm -rf "$work"' EXIT
printf 'HOST=127.0.0.1\nPORT=%s\nTIMEOUT=30\n' "$(python3 "$root/scripts/spamc-probe.py" free-port 1)" >"$work/options"

now() { date +%s%N; }
# One stop, in milliseconds; with "held", a silent connection stays open.
stop_once() {
    start_bmimilter "$work/log" "local:$work/milter.sock" "$work/options"
    if [ "$1" = held ]; then
        python3 -c 'import socket,sys,time; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); time.sleep(60)' \
            "$work/milter.sock" &
        holder=$!
        sleep 0.2
    fi
    local from
    from=$(now)
    kill -TERM "$milter_pid"
    wait "$milter_pid" || true
    echo $((($(now) - from) / 1000000))
    if [ -n "$holder" ]; then
        kill "$holder" 2>/dev/null || true
        wait "$holder" 2>/dev/null || true
        holder=
    fi
}

printf '%-6s %-28s %s\n' round kind stop_ms
for kind in idle held; do
    slowest=0
    for round in $(seq "$rounds"); do
        ms=$(stop_once "$kind")
        [ "$ms" -gt "$slowest" ] && slowest=$ms
        printf '%-6s %-28s %s\n' "$round" "$kind" "$ms"
    done
    printf '%-6s %-28s %s\n' slowest "$kind" "$slowest"
done
