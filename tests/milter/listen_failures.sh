#!/bin/sh
# listen_failures.sh BMIMILTER PLUGIN - bmimilter refuses a socket it
# cannot listen on with exit status 3 and the system's reason, so that an
# operator sees what to change:
#   a TCP port another program listens on      "Address already in use"
#   a local socket in a missing directory      "No such file or directory"
#   a local socket in a directory it may not   "Permission denied"
#     write (run as nobody; skipped when that user cannot be had)
# The plug-in starts first (HOST is an address literal, so nothing is
# looked up and no daemon is needed).  Every process here ends by itself.
set -eu
milter=$1
plugin=$2
work=$(mktemp -d /tmp/bmimilter-listen-XXXXXX)
holder=
trap '[ -z "$holder" ] || kill "$holder" 2>/dev/null || true; rm -rf "$work"' EXIT
chmod 755 "$work"
failures=0

printf 'HOST=127.0.0.1\nPORT=783\nTIMEOUT=5\n' >"$work/milter.options"
chmod 644 "$work/milter.options"

# expect_refusal NAME REASON SOCKET [COMMAND PREFIX...]
expect_refusal() {
    name=$1 reason=$2 socket=$3
    shift 3
    status=0
    timeout 30 "$@" "$milter" --foreground --allow-root --plugin "$plugin" --options "$work/milter.options" --socket "$socket" \
        >"$work/out" 2>&1 || status=$?
    if [ "$status" -eq 3 ] && grep -q "cannot listen on $socket: $reason" "$work/out"; then
        echo "ok: $name"
    else
        echo "FAIL: $name: exit $status, want 3 and \"cannot listen on $socket: $reason\"; it said:" >&2
        cat "$work/out" >&2
        failures=$((failures + 1))
    fi
}

# Another program on the port: a listener that holds it for at most 30 s.
python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
print(s.getsockname()[1], flush=True)
time.sleep(30)
' >"$work/port" &
holder=$!
for _ in $(seq 1 100); do
    [ -s "$work/port" ] && break
    sleep 0.1
done
port=$(cat "$work/port")
[ -n "$port" ] || { echo "the port holder did not start" >&2; exit 1; }
expect_refusal "a port in use" "Address already in use" "inet:$port@127.0.0.1"

expect_refusal "a missing directory" "No such file or directory" "local:$work/missing/milter.sock"

mkdir "$work/closed"
if [ "$(id -u)" -eq 0 ]; then
    if id nobody >/dev/null 2>&1 && command -v setpriv >/dev/null; then
        chmod 755 "$work/closed"
        expect_refusal "a directory it may not write" "Permission denied" "local:$work/closed/milter.sock" \
            setpriv --reuid=nobody --regid=nogroup --clear-groups
    else
        echo "skipped: a directory it may not write (no user nobody or no setpriv)"
    fi
else
    chmod 555 "$work/closed"
    expect_refusal "a directory it may not write" "Permission denied" "local:$work/closed/milter.sock"
fi

[ "$failures" -eq 0 ]
