# shellcheck shell=bash
# shellcheck disable=SC2154 # peer_name, dir and probe come from the sourcing script
# peer-control.sh - starting and ending the private daemons of the tests
# and the demo, by pid.  Sourced by bash scripts (spamd-private.sh and the
# peer scripts under tests/peers); it runs nothing by itself.
#
# The script that sources it sets
#   peer_name       the prefix of every message, e.g. "rspamd peer"
#   dir             the peer's directory (DIR of "start|stop DIR")
#   probe           the path of spamc-probe.py
# and, to use peer_owned_pids and peer_wait_started, defines
#   peer_owns PID   true only when PID is a process this script started;
#                   a stale pid file must never end a process that took
#                   over its pid.
#   show_failure TEXT  says why a start failed (peer_show_failure with the
#                   script's logs).

# peer_run ACTION START STOP: the start|stop dispatch of a peer script.
# Either way `dir` is made absolute first.  "start" creates DIR, runs STOP
# for a peer an earlier run left there, then START; "stop" runs STOP, and
# does nothing for a DIR that does not exist.  Any other ACTION runs the
# script's usage.
peer_run() {
    case "$1" in
    start)
        mkdir -p "$dir"
        dir=$(cd "$dir" && pwd)
        "$3"
        "$2"
        ;;
    stop)
        [ -d "$dir" ] || return 0
        dir=$(cd "$dir" && pwd)
        "$3"
        ;;
    *) usage ;;
    esac
}

# peer_write_env FILE LINE...: writes the KEY=VALUE lines to FILE in one
# step (through FILE.tmp), so a reader never sees half of them.
peer_write_env() {
    local file=$1
    shift
    printf '%s\n' "$@" >"$file.tmp"
    mv "$file.tmp" "$file"
}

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

# peer_free_ports NAME...: sets each variable NAME (the caller's own, or
# its locals) to a TCP port of 127.0.0.1 that is free now, all distinct,
# outside the range the system hands to outgoing connections, so that no
# client connection takes one before the peer listens on it.
peer_free_ports() {
    local peer_ports peer_var
    peer_ports=$(python3 "$probe" free-port "$#") || return 1
    for peer_var in "$@"; do
        printf -v "$peer_var" '%s' "${peer_ports%%$'\n'*}"
        peer_ports=${peer_ports#*$'\n'}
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

# peer_wait_started PROGRAM PID PORT SECONDS PROBE...: peer_wait_ready for
# the daemon PROGRAM that should answer on 127.0.0.1:PORT; when it does not,
# says why through the script's show_failure TEXT and returns nonzero.
peer_wait_started() {
    local program=$1 pid=$2 port=$3 seconds=$4 ready=0
    shift 4
    peer_wait_ready "$pid" "$seconds" "$@" || ready=$?
    case $ready in
    1) show_failure "$program exited during start-up" ;;
    2) show_failure "$program did not answer on 127.0.0.1:$port within ${seconds}s" ;;
    esac
    return "$ready"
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
