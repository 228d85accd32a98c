#!/bin/sh
# CTest fixture: a private spamd on a local stream socket (DIR/run/spamd.sock,
# no TCP port).  start writes DIR/env (SOCKET, PID, LOG); stop ends it.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 2 ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
SPAMD_PRIVATE_LISTEN=local exec "$here/../../scripts/spamd-private.sh" "$1" "$2"
