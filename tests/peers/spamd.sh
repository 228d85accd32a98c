#!/bin/sh
# CTest fixture: a private spamd on loopback for the tests that need the
# real daemon.  start writes DIR/env (HOST, PORT, PID, LOG); stop ends it.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 2 ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
exec "$here/../../scripts/spamd-private.sh" "$1" "$2"
