#!/bin/bash
# postfix.sh start|stop DIR
#
# CTest fixture: Debian's real Postfix as a private instance on loopback,
# the mail server in front of the milter tests.  Everything it owns lives
# under DIR: its configuration (DIR/etc), queue (DIR/queue), data
# (DIR/data), log (DIR/postfix.log) and the delivered mail (DIR/mail).
#
# What it accepts and where it goes:
#   smtpd listens on 127.0.0.1:SMTP_PORT only (no port 25) and trusts
#   127.0.0.0/8.  It speaks both IPv4 and IPv6 (inet_protocols = all) when
#   the kernel has IPv6, so that a test can name an IPv6 client with
#   XCLIENT ADDR=IPV6:..., and IPv4 alone otherwise.  The only destination is the domain test.example:
#   the virtual delivery agent writes each message for LOCAL@test.example
#   as one file of the Maildir DIR/mail/LOCAL/, owned by an unprivileged
#   user; LOCAL is one of someone, sender, postmaster (others are
#   refused at RCPT).  Every other destination is refused by the error transport, and
#   no DNS is asked, so nothing leaves this machine.
#   Every message goes through the milter at 127.0.0.1:MILTER_PORT (milter
#   protocol 6).  Nothing listens there until a test starts one; while none
#   does, Postfix answers each message with a temporary failure.
#   POSTFIX_PEER_MILTER=none starts it with no milter at all (to check the
#   Postfix side alone).
#
#   POSTFIX_PEER_RELAY_TO=PORT makes it the sending side instead: named
#   relay.test.example, with no milter and no mailbox, it relays every
#   message it takes (from 127.0.0.0/8) to 127.0.0.1:PORT, where another
#   of these instances listens, and tries a deferred recipient again
#   after a second or two (postqueue -c CONFIG -f flushes at once).
#
# start  waits (at most START_WAIT seconds) until smtpd answers with its
#        220 greeting, then writes DIR/env:
#          SMTP_PORT, MILTER_PORT   the two loopback ports
#          CONFIG                   the configuration directory (postfix -c,
#                                   postqueue -c)
#          MAILDIR_BASE             DIR/mail
#          HOLD                     the hold queue's directory
#          LOG                      Postfix's log file
#          IPV6                     yes when Postfix takes IPv6 clients
#        A failed attempt stops what it began and shows the log's tail; it
#        is tried again on fresh ports, up to START_ATTEMPTS times.
# stop   runs "postfix stop" (at most STOP_WAIT seconds), then ends by pid
#        whatever of this instance is left.  Stopping a DIR whose start
#        failed half-way, or never ran, is fine.
#
# Postfix has to start as root (it drops to its own "postfix" user, and
# delivers as an unprivileged one), so both must reach its files: when
# they cannot reach DIR (a checkout under a private home), the instance
# lives in a fresh directory under /tmp instead, named in DIR/instance and
# removed by stop; DIR/env then names its paths there.
set -eu

START_WAIT=30
STOP_WAIT=15
START_ATTEMPTS=3

here=$(cd "$(dirname "$0")" && pwd)
probe="$here/../../scripts/spamc-probe.py"
# shellcheck source-path=SCRIPTDIR source=../../scripts/peer-control.sh
. "$here/../../scripts/peer-control.sh"
peer_name="postfix peer"

usage() {
    echo "usage: $0 start|stop DIR" >&2
    exit 2
}

[ $# -eq 2 ] || usage
action=$1
dir=$2
milter_mode=${POSTFIX_PEER_MILTER:-inet}
case "$milter_mode" in
inet | none) ;;
*) echo "$peer_name: POSTFIX_PEER_MILTER must be inet or none, not '$milter_mode'" >&2; exit 2 ;;
esac
relay_to=${POSTFIX_PEER_RELAY_TO:-}
case "$relay_to" in
'') ;;
*[!0-9]*) echo "$peer_name: POSTFIX_PEER_RELAY_TO must be a port number, not '$relay_to'" >&2; exit 2 ;;
*) milter_mode=none ;;
esac

# The delivered mail belongs to this user, never to root or postfix.
mail_user=nobody

# Where the instance's files live: DIR, or the directory DIR/instance names.
base=$dir
[ -f "$dir/instance" ] && base=$(cat "$dir/instance")

reachable_by() { su -s /bin/sh -c "test -x '$2'" "$1" 2>/dev/null; }

# A Postfix process is ours when its environment names this DIR's
# configuration: master passes MAIL_CONFIG to every daemon it starts, and
# a stale pid file must never end a process that took over its pid.
peer_owns() {
    { tr '\0' '\n' <"/proc/$1/environ"; } 2>/dev/null | grep -qxF -- "MAIL_CONFIG=$base/etc"
}

show_failure() { peer_show_failure "$*" "$dir/postfix.start" "$base/postfix.log"; }

# True once 127.0.0.1:$1 greets with "220 " within a few seconds.
smtp_greets() {
    python3 - "$1" <<'EOF'
import socket, sys
try:
    with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=3) as s:
        greeting = b""
        while b"\n" not in greeting and len(greeting) < 4096:
            piece = s.recv(4096)
            if not piece:
                break
            greeting += piece
        s.sendall(b"QUIT\r\n")
        sys.exit(0 if greeting.startswith(b"220 ") else 1)
except OSError:
    sys.exit(1)
EOF
}

master_pid_file() { echo "$base/queue/pid/master.pid"; }

stop_postfix() {
    if [ -f "$base/etc/main.cf" ] && [ -n "$(peer_owned_pids "$(master_pid_file)")" ]; then
        timeout "$STOP_WAIT" postfix -c "$base/etc" stop >>"$dir/postfix.stop" 2>&1 ||
            echo "$peer_name: postfix stop did not finish in ${STOP_WAIT}s; ending what is left" >&2
    fi
    # Whatever survived "postfix stop": the master (by its pid file) with
    # its children, and any daemon of this instance that lost its master.
    local strays p
    strays=$(peer_owned_pids "$(master_pid_file)")
    for p in $(ps -e -o pid=); do
        peer_owns "$p" && strays="$strays $p"
    done
    # shellcheck disable=SC2086 # one word a pid
    peer_end "$STOP_WAIT" $strays
    rm -f "$dir/env" "$(master_pid_file)"
}

# IPv6 where the kernel has it: without it, Postfix warns at every start
# and refuses an IPv6 XCLIENT address.
kernel_has_ipv6() { [ -e /proc/net/if_inet6 ]; }

write_main_cf() {
    local uid gid milters inet_protocols=ipv4
    kernel_has_ipv6 && inet_protocols=all
    uid=$(id -u "$mail_user")
    gid=$(id -g "$mail_user")
    milters=""
    [ "$milter_mode" = inet ] && milters="inet:127.0.0.1:$milter_port"
    local hostname=mx.test.example
    [ -z "$relay_to" ] || hostname=relay.test.example
    cat >"$base/etc/main.cf" <<EOF
# A private Postfix for tests (tests/peers/postfix.sh); written at start.
compatibility_level = 3.6
queue_directory = $base/queue
data_directory = $base/data
# The package's files (postfix-files, dynamicmaps.cf) stay where it put them.
meta_directory = /etc/postfix
mail_owner = postfix
setgid_group = postdrop

maillog_file = $base/postfix.log
maillog_file_prefixes = $base

myhostname = $hostname
mydomain = test.example
myorigin = test.example
mydestination =
inet_interfaces = loopback-only
inet_protocols = $inet_protocols
mynetworks_style = host
mynetworks = 127.0.0.0/8
smtpd_banner = \$myhostname ESMTP private test instance
smtpd_peername_lookup = no
smtpd_authorized_xclient_hosts = 127.0.0.1
biff = no
append_dot_mydomain = no
alias_maps =
alias_database =

# Only test.example is delivered, to files under DIR/mail; every other
# destination fails without a look-up or a connection.
virtual_mailbox_domains = test.example
virtual_mailbox_base = $base/mail
virtual_mailbox_maps = texthash:$base/etc/mailboxes
virtual_uid_maps = static:$uid
virtual_gid_maps = static:$gid
virtual_minimum_uid = 1
default_transport = error:this test instance delivers to test.example only
relay_transport = error:this test instance delivers to test.example only
relayhost =
smtp_dns_support_level = disabled
lmtp_dns_support_level = disabled

# Nothing waits: new mail is delivered at once, and a client is never slowed.
in_flow_delay = 0
smtpd_error_sleep_time = 0
queue_run_delay = 300s

smtpd_milters = $milters
non_smtpd_milters =
milter_protocol = 6
milter_default_action = tempfail
milter_connect_timeout = 5s
milter_command_timeout = 30s
milter_content_timeout = 60s
EOF
    [ -z "$relay_to" ] || write_relay_main_cf
    # LOCAL@test.example goes to the Maildir LOCAL/ (the trailing slash).
    # The delivery agent takes no pattern with substitutions, so the
    # recipients are a fixed list.
    local mailbox
    for mailbox in someone sender postmaster; do
        printf '%s@test.example %s/\n' "$mailbox" "$mailbox"
    done >"$base/etc/mailboxes"
}

# The sending side: postconf -e rewrites write_main_cf's settings of
# delivery in place.  Nothing is delivered here; everything goes to the
# other instance by its address, so no name is looked up, and a recipient
# it defers is tried again within a second or two rather than Postfix's
# minutes.
write_relay_main_cf() {
    postconf -c "$base/etc" -e \
        "virtual_mailbox_domains =" "virtual_mailbox_maps =" "relay_domains =" \
        "relayhost = [127.0.0.1]:$relay_to" "default_transport = smtp" "relay_transport = smtp" \
        "smtp_tls_security_level = none" \
        "minimal_backoff_time = 1s" "maximal_backoff_time = 2s" "queue_run_delay = 1s"
}

# Every service is unprivileged where the package allows it and none runs
# chrooted (the chroot would need copies of system files).
write_master_cf() {
    cat >"$base/etc/master.cf" <<EOF
# service      type      private unpriv chroot wakeup maxproc command
127.0.0.1:$smtp_port inet n       -      n      -      -       smtpd
cleanup        unix      n       -      n      -      0       cleanup
qmgr           unix      n       -      n      300    1       qmgr
rewrite        unix      -       -      n      -      -       trivial-rewrite
bounce         unix      -       -      n      -      0       bounce
defer          unix      -       -      n      -      0       bounce
trace          unix      -       -      n      -      0       bounce
verify         unix      -       -      n      -      1       verify
flush          unix      n       -      n      1000?  0       flush
proxymap       unix      -       -      n      -      -       proxymap
showq          unix      n       -      n      -      -       showq
error          unix      -       -      n      -      -       error
retry          unix      -       -      n      -      -       error
discard        unix      -       -      n      -      -       discard
virtual        unix      -       n      n      -      -       virtual
anvil          unix      -       -      n      -      1       anvil
scache         unix      -       -      n      -      1       scache
postlog        unix-dgram n      -      n      -      1       postlogd
EOF
    [ -z "$relay_to" ] ||
        echo "smtp           unix      -       -      n      -      -       smtp" >>"$base/etc/master.cf"
}

# One start on fresh ports.  0: ready; 1: failed, and nothing is left
# running.
attempt_start() {
    local smtp_port milter_port
    peer_free_ports smtp_port milter_port || return 1
    rm -rf "$base/etc" "$base/queue" "$base/data" "$base/mail"
    mkdir -p "$base/etc" "$base/queue" "$base/data" "$base/mail"
    chmod 755 "$base" "$base/etc" "$base/queue" "$base/mail"
    chown postfix "$base/data"
    chown "$mail_user" "$base/mail"
    : >"$base/postfix.log"
    : >"$dir/postfix.start"
    write_main_cf
    write_master_cf

    # "postfix start" makes the queue's directories, checks the instance
    # and returns once the master runs.
    if ! timeout "$START_WAIT" postfix -c "$base/etc" start >>"$dir/postfix.start" 2>&1; then
        show_failure "postfix start failed"
        stop_postfix
        return 1
    fi
    local master
    master=$(peer_owned_pids "$(master_pid_file)")
    if [ -z "$master" ]; then
        show_failure "postfix start left no master process"
        stop_postfix
        return 1
    fi
    peer_wait_started smtpd "$master" "$smtp_port" "$START_WAIT" smtp_greets "$smtp_port" ||
        { stop_postfix; return 1; }

    peer_write_env "$dir/env" "SMTP_PORT=$smtp_port" "MILTER_PORT=$milter_port" "CONFIG=$base/etc" \
        "MAILDIR_BASE=$base/mail" "HOLD=$base/queue/hold" "LOG=$base/postfix.log" "PID=$master" \
        "IPV6=$(kernel_has_ipv6 && echo yes || echo no)"
    echo "$peer_name: master pid $master, smtpd on 127.0.0.1:$smtp_port, milter expected on" \
        "127.0.0.1:$milter_port (log $base/postfix.log)"
}

start_postfix() {
    command -v postfix >/dev/null ||
        { echo "$peer_name: postfix is not installed (scripts/install-deps.sh)" >&2; exit 1; }
    [ "$(id -u)" -eq 0 ] || { echo "$peer_name: Postfix must be started as root" >&2; exit 1; }
    getent passwd postfix >/dev/null ||
        { echo "$peer_name: there is no postfix user (the package makes it)" >&2; exit 1; }
    mkdir -p "$dir"
    if ! reachable_by postfix "$dir" || ! reachable_by "$mail_user" "$dir"; then
        base=$(mktemp -d /tmp/postfix-peer.XXXXXX)
        echo "$base" >"$dir/instance"
        echo "$peer_name: $dir is out of reach of the postfix user; the instance lives in $base"
    fi
    peer_start_tries "$START_ATTEMPTS" " on fresh ports" attempt_start ||
        { echo "$peer_name: no start in $START_ATTEMPTS attempt(s)" >&2; exit 1; }
}

# Stopping for good also removes an instance that lived under /tmp.
stop_instance() {
    stop_postfix
    if [ "$base" != "$dir" ]; then
        case "$base" in /tmp/postfix-peer.*) rm -rf "$base" ;; esac
        rm -f "$dir/instance"
        base=$dir
    fi
}

peer_run "$action" start_postfix stop_instance
