#!/bin/bash
# rspamd.sh start|stop DIR
#
# CTest fixture: Debian's rspamd as a private instance on loopback.  Its
# normal worker speaks the spamc protocol, which is what the tests use.
#
# Everything it owns lives under DIR: the local configuration (DIR/conf),
# its database, run and log directories.  Its resolver points at a closed
# loopback port, and every module that fetches maps or updates, asks
# fuzzy servers or wants redis is switched off, so it sends nothing off
# this machine.
#
# start  waits (at most START_WAIT seconds; rspamd takes 10 to 20 s to
#        compile its rules) until the normal worker answers, checks that it
#        flags GTUBE, then writes DIR/env with HOST=, PORT= (the normal
#        worker), CONTROLLER_PORT=, PID= and LOG=.  A failed attempt stops
#        what it began and shows the log's tail; after START_ATTEMPTS
#        attempts the start exits nonzero.
# stop   ends rspamd by its pid (and its workers), waits at most STOP_WAIT
#        seconds, then kills what is left.  Fine after a failed start.
set -eu

START_WAIT=60
STOP_WAIT=20
START_ATTEMPTS=3

here=$(cd "$(dirname "$0")" && pwd)
probe="$here/../../scripts/spamc-probe.py"
gtube="$here/../../examples/messages/gtube.eml"
# shellcheck source-path=SCRIPTDIR source=../../scripts/peer-control.sh
. "$here/../../scripts/peer-control.sh"
peer_name="rspamd peer"

# Modules that reach out (maps over HTTP, update checks, fuzzy servers,
# DNS lists) or need redis.  DNS goes nowhere anyway; switching them off
# also keeps the answers the same from run to run.
network_modules="fuzzy_check rspamd_update rbl surbl whitelist phishing multimap
mime_types mid asn url_redirector dkim dmarc spf arc dkim_signing emails
hfilter mx_check once_received neural reputation ratelimit greylist
history_redis replies bimi clickhouse elastic metadata_exporter
metric_exporter antivirus external_services dcc p0f aws_s3 spamtrap
external_relay"

usage() {
    echo "usage: $0 start|stop DIR" >&2
    exit 2
}

[ $# -eq 2 ] || usage
action=$1
dir=$2

# Only a process that is rspamd is ours: a stale pid file must never end
# a process that took over its pid.
peer_owns() {
    [ -r "/proc/$1/cmdline" ] && tr '\0' ' ' <"/proc/$1/cmdline" | grep -qF -- rspamd
}

# rspamd's main process and its workers, by the pid files.
stop_daemon() {
    # shellcheck disable=SC2046 # one word a pid
    peer_end "$STOP_WAIT" $(peer_owned_pids "$dir/run/rspamd.pid" "$dir/started.pid")
    rm -f "$dir/started.pid" "$dir/run/rspamd.pid" "$dir/env"
}

write_config() {
    local normal=$1 controller=$2 proxy=$3 m
    mkdir -p "$dir/conf/local.d" "$dir/conf/override.d"
    # override.d replaces the stock bind_socket instead of adding to it, so
    # nothing listens on the standard ports or on anything but 127.0.0.1.
    cat >"$dir/conf/override.d/worker-normal.inc" <<EOF
bind_socket = "127.0.0.1:$normal";
count = 1;
EOF
    cat >"$dir/conf/override.d/worker-controller.inc" <<EOF
bind_socket = "127.0.0.1:$controller";
secure_ip = "127.0.0.1";
EOF
    cat >"$dir/conf/override.d/worker-proxy.inc" <<EOF
bind_socket = "127.0.0.1:$proxy";
upstream "local" {
  default = yes;
  hosts = "127.0.0.1:$normal";
}
EOF
    # Nothing answers on port 1: every look-up fails at once, locally.
    cat >"$dir/conf/local.d/options.inc" <<EOF
dns {
  nameserver = ["127.0.0.1:1"];
  timeout = 0.2s;
  retransmits = 1;
}
EOF
    for m in $network_modules; do
        echo "enabled = false;" >"$dir/conf/override.d/$m.conf"
    done
}

# Report why an attempt failed, with the tails of its logs.
show_failure() { peer_show_failure "$*" "$dir/rspamd.out" "$dir/log/rspamd.log"; }

# True once the normal worker answers a SYMBOLS request for GTUBE; the
# answer is left in `answer`.
gtube_answered() {
    answer=$(python3 "$probe" request "$normal" SYMBOLS "$gtube" 2>/dev/null) && [ -n "$answer" ]
}

# One start on fresh ports.  0: ready; 1: failed, and nothing is left
# running.  Sets normal, controller and started_pid.
attempt_start() {
    rm -rf "$dir/conf" "$dir/db" "$dir/run" "$dir/log"
    mkdir -p "$dir/db" "$dir/run" "$dir/log"

    local proxy
    peer_free_ports normal controller proxy || return 1
    write_config "$normal" "$controller" "$proxy"

    local user_args=()
    if [ "$(id -u)" -eq 0 ]; then
        chown -R _rspamd:_rspamd "$dir/conf" "$dir/db" "$dir/run" "$dir/log"
        user_args=(-u _rspamd -g _rspamd)
    fi

    setsid rspamd -f "${user_args[@]}" -c /etc/rspamd/rspamd.conf \
        --var="LOCAL_CONFDIR=$dir/conf" \
        --var="DBDIR=$dir/db" \
        --var="RUNDIR=$dir/run" \
        --var="LOGDIR=$dir/log" \
        </dev/null >"$dir/rspamd.out" 2>&1 &
    started_pid=$!
    echo "$started_pid" >"$dir/started.pid"

    local answer
    peer_wait_started rspamd "$started_pid" "$normal" "$START_WAIT" gtube_answered ||
        { stop_daemon; return 1; }
    # rspamd rejects GTUBE by its own check and names it among the symbols;
    # its Spam: line may still say False (it sets the flag by action).
    case "$answer" in
    *Spam:*GTUBE*) return 0 ;;
    esac
    show_failure "rspamd does not flag GTUBE; it answered: $answer"
    stop_daemon
    return 1
}

start_daemon() {
    command -v rspamd >/dev/null || { echo "rspamd peer: rspamd is not installed (scripts/install-deps.sh)" >&2; exit 1; }

    # A port picked as free can be taken by another program before rspamd
    # binds it; then rspamd exits, and a second try on fresh ports helps.
    local normal controller started_pid
    peer_start_tries "$START_ATTEMPTS" "" attempt_start ||
        { echo "rspamd peer: no start in $START_ATTEMPTS attempts" >&2; exit 1; }

    peer_write_env "$dir/env" "HOST=127.0.0.1" "PORT=$normal" "CONTROLLER_PORT=$controller" \
        "PID=$started_pid" "LOG=$dir/log/rspamd.log"
    echo "rspamd peer: pid $started_pid, spamc protocol on 127.0.0.1:$normal (log $dir/log/rspamd.log)"
}

peer_run "$action" start_daemon stop_daemon
