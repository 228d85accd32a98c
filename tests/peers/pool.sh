#!/bin/bash
# pool.sh start|stop DIR
#
# CTest fixture: a pool of two private spamd (DIR/a, DIR/b, each started
# by scripts/spamd-private.sh) behind a private haproxy built from
# examples/haproxy-spamd.cfg with the ports filled in.  Everything listens
# on 127.0.0.1 only; haproxy's stats socket is a local socket in DIR.
#
# start  starts both spamd at once, then haproxy in the foreground of a
#        background process (no daemon mode, no master, no systemd), waits
#        at most START_WAIT seconds until a PING through the frontend gets
#        PONG, and writes DIR/env:
#          HOST, PORT        haproxy's frontend, for the plug-in
#          PID, STATS        haproxy's pid and its stats socket
#          A_PID, A_PORT, A_LOG, B_PID, B_PORT, B_LOG   the two spamd
#        A failed start stops all it began and shows the logs' tails.
# stop   ends haproxy by its pid (STOP_WAIT seconds, then KILL), then both
#        spamd.  A spamd a test has killed already, or a DIR whose start
#        failed half-way, is fine.
set -eu

START_WAIT=30
STOP_WAIT=10
START_ATTEMPTS=3

here=$(cd "$(dirname "$0")" && pwd)
scripts="$here/../../scripts"
example="$here/../../examples/haproxy-spamd.cfg"
probe="$scripts/spamc-probe.py"
# shellcheck source-path=SCRIPTDIR source=../../scripts/peer-control.sh
. "$scripts/peer-control.sh"
peer_name="pool peer"

usage() {
    echo "usage: $0 start|stop DIR" >&2
    exit 2
}

[ $# -eq 2 ] || usage
action=$1
dir=$2

# Only a process whose command line names this DIR's configuration is our
# haproxy.
peer_owns() {
    [ -r "/proc/$1/cmdline" ] && tr '\0' ' ' <"/proc/$1/cmdline" | grep -qF -- "$dir/haproxy.cfg"
}

show_failure() { peer_show_failure "$*" "$dir/haproxy.out"; }

stop_haproxy() {
    # shellcheck disable=SC2046 # one word a pid
    peer_end "$STOP_WAIT" $(peer_owned_pids "$dir/haproxy.pid")
    rm -f "$dir/haproxy.pid" "$dir/haproxy.sock"
}

stop_pool() {
    stop_haproxy
    rm -f "$dir/env"
    local member
    for member in a b; do
        "$scripts/spamd-private.sh" stop "$dir/$member" || true
    done
}

# Both spamd at once: each takes several seconds to load its rules.
start_spamd_pair() {
    local pid_a pid_b failed=0
    "$scripts/spamd-private.sh" start "$dir/a" >"$dir/a.start" 2>&1 &
    pid_a=$!
    "$scripts/spamd-private.sh" start "$dir/b" >"$dir/b.start" 2>&1 &
    pid_b=$!
    wait "$pid_a" || failed=1
    wait "$pid_b" || failed=1
    cat "$dir/a.start" "$dir/b.start"
    return "$failed"
}

env_value() { sed -n "s/^$2=//p" "$1/env"; }

# The example with this pool's ports and a stats socket of its own.  Every
# bind must stay on 127.0.0.1, or the configuration is refused.
write_config() {
    sed -e "s/127\.0\.0\.1:7830\b/127.0.0.1:$front_port/" \
        -e "s/127\.0\.0\.1:7831\b/127.0.0.1:$a_port/" \
        -e "s/127\.0\.0\.1:7832\b/127.0.0.1:$b_port/" \
        "$example" >"$dir/haproxy.cfg.tmp"
    printf '\n# Added by the test fixture.\nglobal\n    stats socket %s mode 600 level admin\n' \
        "$dir/haproxy.sock" >>"$dir/haproxy.cfg.tmp"
    if grep -E '^[[:space:]]*bind[[:space:]]' "$dir/haproxy.cfg.tmp" | grep -vqE "bind[[:space:]]+127\.0\.0\.1:$front_port\$"; then
        echo "$peer_name: the example binds beyond 127.0.0.1:$front_port" >&2
        return 1
    fi
    if ! grep -qF "127.0.0.1:$a_port check" "$dir/haproxy.cfg.tmp" || ! grep -qF "127.0.0.1:$b_port check" "$dir/haproxy.cfg.tmp"; then
        echo "$peer_name: the example has no servers on 127.0.0.1:7831 and :7832 to fill in" >&2
        return 1
    fi
    mv "$dir/haproxy.cfg.tmp" "$dir/haproxy.cfg"
    haproxy -c -q -f "$dir/haproxy.cfg" >&2
}

# One haproxy start on a fresh frontend port.  0: ready; 1: failed, and
# haproxy is not left running.
start_haproxy_once() {
    peer_free_ports front_port || return 1
    write_config || return 1
    : >"$dir/haproxy.out"
    setsid haproxy -db -f "$dir/haproxy.cfg" </dev/null >"$dir/haproxy.out" 2>&1 &
    local started=$!
    echo "$started" >"$dir/haproxy.pid"
    peer_wait_started haproxy "$started" "$front_port" "$START_WAIT" python3 "$probe" ping "$front_port" ||
        { stop_haproxy; return 1; }
}

start_pool() {
    local missing
    for missing in haproxy spamd; do
        command -v "$missing" >/dev/null ||
            { echo "$peer_name: $missing is not installed (scripts/install-deps.sh)" >&2; exit 1; }
    done
    start_spamd_pair || { echo "$peer_name: a spamd did not start" >&2; stop_pool; exit 1; }
    local a_port b_port front_port
    a_port=$(env_value "$dir/a" PORT)
    b_port=$(env_value "$dir/b" PORT)
    peer_start_tries "$START_ATTEMPTS" " on a fresh port" start_haproxy_once ||
        { echo "$peer_name: haproxy did not start" >&2; stop_pool; exit 1; }

    peer_write_env "$dir/env" "HOST=127.0.0.1" "PORT=$front_port" \
        "PID=$(cat "$dir/haproxy.pid")" "STATS=$dir/haproxy.sock" \
        "A_PID=$(env_value "$dir/a" PID)" "A_PORT=$a_port" "A_LOG=$(env_value "$dir/a" LOG)" \
        "B_PID=$(env_value "$dir/b" PID)" "B_PORT=$b_port" "B_LOG=$(env_value "$dir/b" LOG)"
    echo "$peer_name: haproxy pid $(cat "$dir/haproxy.pid") on 127.0.0.1:$front_port in front of spamd on $a_port and $b_port"
}

peer_run "$action" start_pool stop_pool
