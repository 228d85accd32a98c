#!/bin/bash
# spamd-private.sh start|stop DIR [PORT]
#
# Runs Debian's real SpamAssassin daemon as a private instance for tests and
# the demo: it listens on loopback only (PORT, or a free port), uses local
# rules only (no DNS, URIBL, Razor, Pyzor or DCC, no Bayes unless
# SPAMD_PRIVATE_LEARN asks for it, no auto-learning, no updates), keeps
# one or two children, and keeps its pid file, log and helper home under
# DIR.  Nothing it does leaves this machine.
#
# SPAMD_PRIVATE_CHILDREN (default 2) is the most children it keeps; a
# benchmark with many clients at once raises it.
#
# SPAMD_PRIVATE_TLS_ARGS, when set, are more spamd options, split at
# blanks, for TLS ("--ssl --server-key K --server-cert C", with
# "--ssl-verify --ssl-ca-file F" for client certificates); the probe then
# needs SPAMC_PROBE_TLS_CA (and SPAMC_PROBE_TLS_CERT, SPAMC_PROBE_TLS_KEY)
# in the environment to reach it.
#
# SPAMD_PRIVATE_EXTRA_ARGS (default none) is more spamd arguments, split
# at blanks: a benchmark inside a network namespace of its own adds a
# second --listen on the namespace's address (with "ssl:" in front for
# TLS, and --server-key/--server-cert), and --allowed-ips for its clients.
# The probe still talks to the loopback listener.
#
# SPAMD_PRIVATE_LEARN, when set, is a directory for a learning instance:
# spamd takes TELL requests (--allow-tell), Bayes is on (auto-learning
# still off), and each user named by a request has its own Bayes database
# under SPAMD_PRIVATE_LEARN/USER (--virtual-config-dir), which
# "sa-learn --dbpath SPAMD_PRIVATE_LEARN/USER/bayes --dump magic" reads.
# Two instances given the same directory share their users' databases,
# as the daemons of a pool behind one mail server would.
#
# SPAMD_PRIVATE_USERS, when set, is a directory of preferences per user:
# spamd reads SPAMD_PRIVATE_USERS/USER/user_prefs for each user a request
# names (--virtual-config-dir), Bayes still off.
#
# SPAMD_PRIVATE_LISTEN chooses where it listens:
#   ipv4   (the default) 127.0.0.1:PORT; DIR/env has HOST=127.0.0.1, PORT=
#   ipv6   [::1]:PORT; DIR/env has HOST=::1, PORT=
#   local  the local stream socket DIR/run/spamd.sock, no TCP port at all;
#          DIR/env has SOCKET= (and no HOST or PORT)
#
# start  waits (at most START_WAIT seconds) until the daemon answers a
#        SPAMC PING and flags the GTUBE test message, then writes DIR/env
#        with HOST= and PORT= (or SOCKET=), PID= and LOG=.  A failed attempt stops what it
#        began and shows the log's tail on standard error; without a PORT
#        it is tried again on a fresh port, up to START_ATTEMPTS times.
# stop   ends the daemon by its pid (and its children), waits at most
#        STOP_WAIT seconds, then kills what is left.  Stopping a DIR whose
#        start failed half-way, or never ran, is fine.
set -eu

START_WAIT=60
STOP_WAIT=20
START_ATTEMPTS=3

here=$(cd "$(dirname "$0")" && pwd)
probe="$here/spamc-probe.py"
# shellcheck source-path=SCRIPTDIR source=peer-control.sh
. "$here/peer-control.sh"
peer_name=spamd-private

usage() {
    echo "usage: $0 start|stop DIR [PORT]" >&2
    exit 2
}

[ $# -ge 2 ] || usage
action=$1
dir=$2
port=${3:-}
listen_on=${SPAMD_PRIVATE_LISTEN:-ipv4}
case "$listen_on" in
ipv4 | ipv6) ;;
local) [ -z "$port" ] || { echo "spamd-private: a local socket takes no PORT" >&2; exit 2; } ;;
*) echo "spamd-private: SPAMD_PRIVATE_LISTEN must be ipv4, ipv6 or local, not '$listen_on'" >&2; exit 2 ;;
esac
children=${SPAMD_PRIVATE_CHILDREN:-2}
case "$children" in
'' | *[!0-9]* | 0) echo "spamd-private: SPAMD_PRIVATE_CHILDREN must be a whole number from 1, not '$children'" >&2; exit 2 ;;
esac

# Only a process whose command line names this DIR's pid file is ours: a
# stale pid file must never end a process that took over its pid.
peer_owns() {
    [ -r "/proc/$1/cmdline" ] && tr '\0' ' ' <"/proc/$1/cmdline" | grep -qF -- "$dir/run/spamd.pid"
}

# Every pid this script may have to end: the daemon's own pid file and the
# pid of the process this script started.  spamd's parent ends its
# children on TERM; children that outlive it (or a parent that died
# first) are ended by pid too.
stop_daemon() {
    # shellcheck disable=SC2046 # one word a pid
    peer_end "$STOP_WAIT" $(peer_owned_pids "$dir/run/spamd.pid" "$dir/started.pid")
    rm -f "$dir/started.pid" "$dir/run/spamd.pid" "$dir/env"
}

# Report why an attempt failed, with the tails of its logs.
show_failure() { peer_show_failure "$*" "$dir/spamd.out" "$dir/spamd.log"; }

# spamd refuses to run as root; it needs a user to switch to.
pick_user() {
    local u
    for u in debian-spamd nobody; do
        if getent passwd "$u" >/dev/null; then
            echo "$u"
            return
        fi
    done
    echo "spamd-private: no unprivileged user (debian-spamd, nobody) to run spamd as" >&2
    exit 1
}

# One start on `port`.  0: ready; 1: failed, and nothing is left running.
# Sets started_pid.
attempt_start() {
    rm -rf "$dir/run" "$dir/home"
    mkdir -p "$dir/run" "$dir/home"
    : >"$dir/spamd.log"

    local user_args=() user
    if [ "$(id -u)" -eq 0 ]; then
        user=$(pick_user)
        chown "$user" "$dir/run" "$dir/home" "$dir/spamd.log"
        user_args=(--username="$user")
    else
        user=$(id -un)
    fi

    # Learning: one Bayes database a user, in a directory spamd's user may
    # write (--virtual-config-dir wants a --username even when not root).
    local learn_args=(--cf='use_bayes 0')
    if [ -n "${SPAMD_PRIVATE_LEARN:-}" ]; then
        mkdir -p "$SPAMD_PRIVATE_LEARN"
        [ "$(id -u)" -ne 0 ] || chown "$user" "$SPAMD_PRIVATE_LEARN"
        learn_args=(--allow-tell --virtual-config-dir="$SPAMD_PRIVATE_LEARN/%u" --cf='use_bayes 1')
        user_args=(--username="$user")
    elif [ -n "${SPAMD_PRIVATE_USERS:-}" ]; then
        learn_args=(--virtual-config-dir="$SPAMD_PRIVATE_USERS/%u" --cf='use_bayes 0')
        user_args=(--username="$user")
    fi

    # Where the daemon listens, and how the probe reaches it there.  The
    # local socket is made by the parent before it drops to `user`; only
    # its owner (root, or the user running the tests) may connect.
    local listen_args
    case "$listen_on" in
    ipv4)
        listen_args=(--listen="127.0.0.1:$port" --allowed-ips=127.0.0.1)
        target=$port
        ;;
    ipv6)
        listen_args=(--listen="[::1]:$port" --allowed-ips="127.0.0.1,::1")
        target="[::1]:$port"
        ;;
    local)
        listen_args=(--socketpath="$dir/run/spamd.sock" --socketmode=0600)
        target="$dir/run/spamd.sock"
        ;;
    esac

    local tls_args=() extra_args=()
    read -r -a tls_args <<<"${SPAMD_PRIVATE_TLS_ARGS:-}"
    read -r -a extra_args <<<"${SPAMD_PRIVATE_EXTRA_ARGS:-}"

    # -L keeps every test local; the --cf lines switch off each network
    # check and learning by name as well, so a rule set that does not honour
    # -L still sends nothing out.
    setsid spamd \
        "${listen_args[@]}" \
        "${tls_args[@]}" \
        "${extra_args[@]}" \
        --local \
        --nouser-config \
        --helper-home-dir="$dir/home" \
        "${user_args[@]}" \
        --max-children="$children" --min-children=1 --min-spare=1 --max-spare="$children" \
        --pidfile="$dir/run/spamd.pid" \
        --syslog="$dir/spamd.log" \
        --cf='dns_available no' \
        --cf='skip_rbl_checks 1' \
        --cf='use_razor2 0' \
        --cf='use_pyzor 0' \
        "${learn_args[@]}" \
        --cf='bayes_auto_learn 0' \
        </dev/null >"$dir/spamd.out" 2>&1 &
    started_pid=$!
    echo "$started_pid" >"$dir/started.pid"

    peer_wait_started spamd "$started_pid" "$target" "$START_WAIT" python3 "$probe" ping "$target" ||
        { stop_daemon; return 1; }

    # The installed rules must flag GTUBE, or no test of a spam verdict
    # means anything.
    local answer
    if ! answer=$(python3 "$probe" request "$target" SYMBOLS "$here/../examples/messages/gtube.eml"); then
        show_failure "spamd answered PING but not a SYMBOLS request"
        stop_daemon
        return 1
    fi
    case "$answer" in
    *GTUBE*) return 0 ;;
    esac
    show_failure "the installed rules do not flag GTUBE; spamd answered: $answer"
    stop_daemon
    return 1
}

# One attempt_start on the port the caller named, or on a fresh one.
start_on_a_port() {
    [ -n "$fixed_port" ] || [ "$listen_on" = local ] || peer_free_ports port || exit
    attempt_start
}

start_daemon() {
    command -v spamd >/dev/null || { echo "spamd-private: spamd is not installed (scripts/install-deps.sh)" >&2; exit 1; }

    # A port picked as free can be taken by another program before spamd
    # binds it; then spamd exits, and a try on a fresh port helps.  A port
    # the caller named is tried once.
    local attempts=$START_ATTEMPTS fixed_port=$port started_pid target
    [ -n "$fixed_port" ] && attempts=1
    peer_start_tries "$attempts" " on a fresh port" start_on_a_port ||
        { echo "spamd-private: no start in $attempts attempt(s)" >&2; exit 1; }

    local where
    case "$listen_on" in
    ipv4) where=("HOST=127.0.0.1" "PORT=$port") ;;
    ipv6) where=("HOST=::1" "PORT=$port") ;;
    local) where=("SOCKET=$target") ;;
    esac
    peer_write_env "$dir/env" "${where[@]}" "PID=$started_pid" "LOG=$dir/spamd.log"
    echo "spamd-private: spamd pid $started_pid listening on ${where[*]} (log $dir/spamd.log)"
}

peer_run "$action" start_daemon stop_daemon
