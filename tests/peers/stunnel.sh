#!/bin/bash
# stunnel.sh start|stop DIR - Debian's stunnel4 as a TLS terminator in
# front of a private plain spamd, on loopback, for tests.
#
# start: makes a private PKI in DIR/pki (tests/support/make_test_pki.sh),
# starts a plain spamd with scripts/spamd-private.sh in DIR/spamd, and
# stunnel4 with the configuration a site writes for it (a TLS server
# service: accept, connect, cert, key; every other setting at stunnel's
# default, so it waits for the client's close_notify before it closes, as
# TIMEOUTclose says) accepting on a free port of 127.0.0.1 and connecting
# to that spamd.  Waits until stunnel accepts connections, then writes
# DIR/env: PKI=, PORT= (stunnel's), SPAMD_PORT=, PID= (stunnel's).
# Nothing here resolves names or sends off the machine.
# stop: ends stunnel by its pid (TERM, at most STOP_WAIT seconds, then
# KILL) and the spamd behind it.
set -eu

START_WAIT=10
START_ATTEMPTS=3
STOP_WAIT=5

here=$(cd "$(dirname "$0")" && pwd)
private="$here/../../scripts/spamd-private.sh"
probe="$here/../../scripts/spamc-probe.py"
# shellcheck source-path=SCRIPTDIR source=../../scripts/peer-control.sh
. "$here/../../scripts/peer-control.sh"
peer_name="stunnel peer"

usage() {
    echo "usage: $0 start|stop DIR" >&2
    exit 2
}

[ $# -eq 2 ] || usage
action=$1
dir=$2

# True once 127.0.0.1:$1 accepts a connection.
accepts() { python3 "$probe" accepts "$1"; }

env_value() { sed -n "s/^$1=//p" "$dir/env" 2>/dev/null | head -n 1; }

# The pid under PID in DIR/env while it still runs stunnel: a number since
# reused by another program is not ours.
own_pid() {
    local pid
    pid=$(env_value PID)
    [ -n "$pid" ] || return 0
    case "$(cat "/proc/$pid/comm" 2>/dev/null)" in
    stunnel | stunnel4) peer_alive "$pid" && echo "$pid" ;;
    esac
    return 0
}

stop_all() {
    # shellcheck disable=SC2046 # one word a pid
    [ ! -f "$dir/env" ] || peer_end "$STOP_WAIT" $(own_pid)
    "$private" stop "$dir/spamd"
    rm -f "$dir/env"
}

fail_start() {
    peer_show_failure "$1" "$dir/stunnel.log"
    stop_all
    exit 1
}

# stunnel4 on a fresh port in front of the spamd on $1.  0: it listens;
# 1: it did not (a port taken between the choice and the bind, say), and
# nothing of it is left running.
attempt_stunnel() {
    local spamd_port=$1 port
    peer_free_ports port || return 1
    cat >"$dir/stunnel.conf" <<CONF
foreground = yes
output = $dir/stunnel.log

[spamd]
accept = 127.0.0.1:$port
connect = 127.0.0.1:$spamd_port
cert = $dir/pki/server.crt
key = $dir/pki/server.key
CONF
    stunnel4 "$dir/stunnel.conf" >>"$dir/stunnel.log" 2>&1 &
    local pid=$!
    echo "PID=$pid" >"$dir/env"
    if ! peer_wait_ready "$pid" "$START_WAIT" accepts "$port"; then
        # shellcheck disable=SC2046 # one word a pid
        peer_end "$STOP_WAIT" $(own_pid)
        return 1
    fi
    peer_write_env "$dir/env" "PKI=$dir/pki" "PORT=$port" "SPAMD_PORT=$spamd_port" "PID=$pid"
    echo "stunnel peer started: stunnel4 pid $pid on 127.0.0.1:$port in front of spamd on $spamd_port"
}

start_all() {
    command -v stunnel4 >/dev/null || fail_start "stunnel4 is not installed (scripts/install-deps.sh)"
    rm -rf "$dir/pki"
    sh "$here/../support/make_test_pki.sh" "$dir/pki"
    SPAMD_PRIVATE_CHILDREN=1 "$private" start "$dir/spamd" || fail_start "the spamd behind stunnel did not start"
    local spamd_port
    spamd_port=$(sed -n 's/^PORT=//p' "$dir/spamd/env")
    start_stunnel() { attempt_stunnel "$spamd_port"; }
    peer_start_tries "$START_ATTEMPTS" " on a fresh port" start_stunnel || fail_start "stunnel4 did not start"
}

peer_run "$action" start_all stop_all
