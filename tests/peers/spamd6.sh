#!/bin/sh
# CTest fixture: a private spamd on [::1] (the IPv6 loopback) for the tests
# that reach the daemon over IPv6.  start writes DIR/env (HOST=::1, PORT,
# PID, LOG); stop ends it.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 2 ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
SPAMD_PRIVATE_LISTEN=ipv6 exec "$here/../../scripts/spamd-private.sh" "$1" "$2"
