#!/bin/bash
# socks.sh start|stop DIR - private SOCKS5 servers on loopback for tests.
#
# start: runs microsocks twice (open, and with a user and password) and
# dante's danted (no authentication), each on a free port of 127.0.0.1 and
# allowed to reach 127.0.0.0/8 only, waits until each accepts connections,
# and writes DIR/env:
#   MICROSOCKS_PORT=  MICROSOCKS_AUTH_PORT=  MICROSOCKS_USER=
#   MICROSOCKS_PASSWORD=  DANTE_PORT=  and the pids (*_PID=)
# Nothing here resolves names or sends off the machine.
# stop: ends the servers named in DIR/env by pid: TERM, at most STOP_WAIT
# seconds, then KILL.
set -eu

START_WAIT=10
STOP_WAIT=5

here=$(cd "$(dirname "$0")" && pwd)
probe="$here/../../scripts/spamc-probe.py"
# shellcheck source-path=SCRIPTDIR source=../../scripts/peer-control.sh
. "$here/../../scripts/peer-control.sh"
peer_name="socks peers"

usage() {
    echo "usage: $0 start|stop DIR" >&2
    exit 2
}

[ $# -eq 2 ] || usage
action=$1
dir=$2

microsocks_user=mtacli
microsocks_password=socks-test-pass

# True once 127.0.0.1:$1 accepts a connection.
accepts() { python3 "$probe" accepts "$1"; }

# Wait up to START_WAIT seconds until 127.0.0.1:$1 accepts a connection
# while pid $2 lives.
wait_for_port() { peer_wait_ready "$2" "$START_WAIT" accepts "$1"; }

# The pid under KEY in DIR/env when it still runs PROGRAM: a number
# since reused by another program is not ours.
own_pid() {
    local pid
    pid=$(env_value "$1")
    [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$2" ] && peer_alive "$pid" && echo "$pid"
    return 0
}

env_value() {
    sed -n "s/^$1=//p" "$dir/env" 2>/dev/null | head -n 1
}

stop_all() {
    [ -f "$dir/env" ] || return 0
    # shellcheck disable=SC2046 # one word a pid
    peer_end "$STOP_WAIT" $(own_pid MICROSOCKS_PID microsocks) $(own_pid MICROSOCKS_AUTH_PID microsocks) \
        $(own_pid DANTE_PID danted)
    rm -f "$dir/env"
}

fail_start() {
    peer_show_failure "$1" "$dir"/*.log
    stop_all
    exit 1
}

write_dante_config() {
    users=""
    if [ "$(id -u)" -eq 0 ]; then
        # danted as root drops to these users for its work.
        users="user.privileged: root
user.unprivileged: nobody"
    fi
    cat >"$dir/danted.conf" <<CONF
logoutput: $dir/danted.log
internal: 127.0.0.1 port = $1
external: 127.0.0.1
clientmethod: none
socksmethod: none
$users
client pass {
    from: 127.0.0.0/8 to: 127.0.0.0/8
    log: error
}
client block {
    from: 0.0.0.0/0 to: 0.0.0.0/0
    log: error
}
socks pass {
    from: 127.0.0.0/8 to: 127.0.0.0/8
    command: connect
    log: error
}
socks block {
    from: 0.0.0.0/0 to: 0.0.0.0/0
    log: error
}
CONF
}

start_all() {
    command -v microsocks >/dev/null || fail_start "microsocks is not installed"
    command -v danted >/dev/null || fail_start "danted is not installed"

    # All three at once, so they differ; picked before anything starts, so
    # a failure here leaves nothing running.
    local microsocks_port microsocks_auth_port dante_port
    peer_free_ports microsocks_port microsocks_auth_port dante_port || fail_start "no free ports"

    microsocks -i 127.0.0.1 -p "$microsocks_port" >"$dir/microsocks.log" 2>&1 &
    microsocks_pid=$!
    echo "MICROSOCKS_PID=$microsocks_pid" >"$dir/env"

    microsocks -i 127.0.0.1 -p "$microsocks_auth_port" -u "$microsocks_user" -P "$microsocks_password" \
        >"$dir/microsocks-auth.log" 2>&1 &
    microsocks_auth_pid=$!
    echo "MICROSOCKS_AUTH_PID=$microsocks_auth_pid" >>"$dir/env"

    write_dante_config "$dante_port"
    danted -f "$dir/danted.conf" -N 1 -p "$dir/danted.pid" >"$dir/danted.out" 2>&1 &
    dante_pid=$!
    echo "DANTE_PID=$dante_pid" >>"$dir/env"

    wait_for_port "$microsocks_port" "$microsocks_pid" || fail_start "microsocks did not start"
    wait_for_port "$microsocks_auth_port" "$microsocks_auth_pid" || fail_start "microsocks with auth did not start"
    wait_for_port "$dante_port" "$dante_pid" || fail_start "danted did not start"

    cat >>"$dir/env" <<ENV
MICROSOCKS_PORT=$microsocks_port
MICROSOCKS_AUTH_PORT=$microsocks_auth_port
MICROSOCKS_USER=$microsocks_user
MICROSOCKS_PASSWORD=$microsocks_password
DANTE_PORT=$dante_port
ENV
    echo "socks peers started: microsocks $microsocks_port, microsocks with auth $microsocks_auth_port, danted $dante_port"
}

peer_run "$action" start_all stop_all
