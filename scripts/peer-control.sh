# shellcheck shell=bash
# peer-control.sh - starting and ending the private daemons of the tests
# and the demo, by pid.  Sourced by bash scripts (spamd-private.sh and the
# peer scripts under tests/peers); it runs nothing by itself.
#
# The script that sources it sets
#   peer_name       the prefix of every message, e.g. "rspamd peer"
# and, to use peer_owned_pids, defines
#   peer_owns PID   true only when PID is a process this script started;
#                   a stale pid file must never end a process that took
#                   over its pid.

# True while pid $1 runs: a zombie waiting for its reaper has ended.
peer_alive() {
    kill -0 "$1" 2>/dev/null || return 1
    local state
    state=$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
    [ "$state" != "Z" ]
}

# The pids named in the files given (missing or empty ones are skipped)
# that pass peer_owns, one a line, each once.
peer_owned_pids() {
    local f p
    for f in "$@"; do
        [ -s "$f" ] || continue
        p=$(tr -dc '0-9' <"$f")
        [ -n "$p" ] && peer_owns "$p" && echo "$p"
    done | sort -u
}

# peer_end SECONDS PID...: ends every pid given and its children (a daemon
# whose parent ends its children on TERM may die first, or leave some
# behind): TERM, then a wait of at most SECONDS until all are gone, then
# KILL for what is left, each with a line on standard error.  The caller
# passes only pids that are its own.  No pids: nothing to do.
peer_end() {
    local seconds=$1 pids children p waited left
    shift
    pids="$*"
    [ -n "$pids" ] || return 0
    children=""
    for p in $pids; do
        children="$children $(ps -o pid= --ppid "$p" 2>/dev/null || true)"
    done
    for p in $pids $children; do
        peer_alive "$p" && kill -TERM "$p" 2>/dev/null || true
    done
    waited=0
    while [ "$waited" -lt $((seconds * 10)) ]; do
        left=""
        for p in $pids $children; do
            peer_alive "$p" && left="$left $p"
        done
        [ -z "$left" ] && break
        sleep 0.1
        waited=$((waited + 1))
    done
    for p in $pids $children; do
        if peer_alive "$p"; then
            echo "$peer_name: pid $p did not stop in ${seconds}s; killing it" >&2
            kill -KILL "$p" 2>/dev/null || true
        fi
    done
}

# peer_show_failure TEXT LOG...: says why a start failed, with the last
# lines of each log given that is not empty.
peer_show_failure() {
    echo "$peer_name: $1" >&2
    shift
    local f
    for f in "$@"; do
        if [ -s "$f" ]; then
            echo "---- last lines of $f" >&2
            tail -n 20 "$f" >&2
        fi
    done
}

# peer_wait_ready PID SECONDS PROBE...: runs the command PROBE every half
# second until it succeeds while PID runs, for at most SECONDS.  0: ready;
# 1: PID ended first; 2: the time ran out.
peer_wait_ready() {
    local pid=$1 deadline=$((SECONDS + $2))
    shift 2
    until "$@"; do
        peer_alive "$pid" || return 1
        [ "$SECONDS" -lt "$deadline" ] || return 2
        sleep 0.5
    done
}

# peer_start_tries ATTEMPTS NOTE START: runs the command START until it
# succeeds, at most ATTEMPTS times; before each further try it says
# "trying again<NOTE> (attempt N of ATTEMPTS)".  Nonzero when none worked;
# the caller says so.  START must leave nothing running when it fails.
peer_start_tries() {
    local peer_attempts=$1 peer_note=$2 peer_start=$3 peer_attempt=1
    until "$peer_start"; do
        [ "$peer_attempt" -lt "$peer_attempts" ] || return 1
        peer_attempt=$((peer_attempt + 1))
        echo "$peer_name: trying again$peer_note (attempt $peer_attempt of $peer_attempts)" >&2
    done
}
