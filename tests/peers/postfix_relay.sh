#!/bin/bash
# postfix_relay.sh start|stop DIR
#
# CTest fixture: a second private Postfix, the sending side in front of
# the "postfix" fixture (tests/peers/postfix.sh with POSTFIX_PEER_RELAY_TO):
# it takes mail on its own loopback port and relays every message to the
# SMTP port that the postfix fixture beside DIR (DIR/../postfix/env)
# listens on, trying a deferred recipient again within a second or two.
# DIR/env is as postfix.sh writes it; its MILTER_PORT is unused.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 2 ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
receiving_env="$(dirname "$2")/postfix/env"

case "$1" in
start)
    port=$(sed -n 's/^SMTP_PORT=//p' "$receiving_env" 2>/dev/null || true)
    [ -n "$port" ] || { echo "postfix relay: the postfix fixture is not running ($receiving_env)" >&2; exit 1; }
    POSTFIX_PEER_RELAY_TO=$port exec "$here/postfix.sh" start "$2"
    ;;
stop)
    exec "$here/postfix.sh" stop "$2"
    ;;
*)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
