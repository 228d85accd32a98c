#!/bin/bash
# postfix_throughput.sh [MESSAGES]
#
# Messages per second through a real Postfix with bmimilter in front of a
# real spamd, at 1 and at 8 SMTP clients at once (MESSAGES each, default
# 200, half of them GTUBE), counted from the first message sent to the
# last one delivered.  For scale, the same runs go through a second
# Postfix with no milter at all, and bmicheck sends the same messages to
# the same spamd with no mail server (--jobs 1 and 8).  Everything is
# private and on loopback: spamd (scripts/spamd-private.sh, 8 children),
# Postfix (tests/peers/postfix.sh, so it must run as root) and bmimilter on
# Postfix's milter port.  The table goes to standard output and to
# $BUILD_DIR/bench/postfix_throughput.txt.
#
# BUILD_DIR (default build) is the CMake build directory; bmimilter and
# the plug-in are built there first.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bmimilter_start.sh
. "$here/bmimilter_start.sh"
messages=$(count_argument "${1:-200}" MESSAGES)
[ "$(id -u)" -eq 0 ] || { echo "postfix_throughput: Postfix starts as root; run this as root" >&2; exit 1; }

cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target bmimilter bmicheck mtacli_spamassassin >/dev/null
work="$build/bench/postfix"
rm -rf "$work"
mkdir -p "$work"
chmod 755 "$build/bench" "$work"
milter_pid=""
stop_all() {
    [ -z "$milter_pid" ] || { kill -TERM "$milter_pid" 2>/dev/null; wait "$milter_pid" 2>/dev/null || true; }
    "$root/tests/peers/postfix.sh" stop "$work/postfix" >/dev/null 2>&1 || true
    POSTFIX_PEER_MILTER=none "$root/tests/peers/postfix.sh" stop "$work/postfix-alone" >/dev/null 2>&1 || true
    "$root/scripts/spamd-private.sh" stop "$work/spamd" >/dev/null 2>&1 || true
}
trap stop_all EXIT

env_value() { sed -n "s/^$2=//p" "$1/env"; }

SPAMD_PRIVATE_CHILDREN=8 "$root/scripts/spamd-private.sh" start "$work/spamd" >/dev/null
"$root/tests/peers/postfix.sh" start "$work/postfix" >/dev/null
POSTFIX_PEER_MILTER=none "$root/tests/peers/postfix.sh" start "$work/postfix-alone" >/dev/null

printf 'HOST=127.0.0.1\nPORT=%s\nTIMEOUT=60\n' "$(env_value "$work/spamd" PORT)" >"$work/bench.options"
start_bmimilter "$work/bmimilter.log" "inet:$(env_value "$work/postfix" MILTER_PORT)@127.0.0.1" "$work/bench.options"

burst() { # DIR CLIENTS TAG
    python3 "$here/smtp_burst.py" "$(env_value "$1" SMTP_PORT)" "$(env_value "$1" MAILDIR_BASE)/someone" \
        "$messages" "$2" "$3"
}

{
    echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores; spamd with 8 children, local rules only"
    # One message first, so that neither spamd's nor Postfix's start-up is counted.
    messages=1 burst "$work/postfix" 1 warm >/dev/null
    for clients in 1 8; do
        echo "through Postfix, bmimilter and spamd: $(burst "$work/postfix" "$clients" "milter-$clients")"
    done
    for clients in 1 8; do
        echo "through Postfix alone:                $(burst "$work/postfix-alone" "$clients" "alone-$clients")"
    done
    python3 "$here/smtp_burst.py" --write "$work/files" "$messages"
    for jobs in 1 8; do
        echo "bmicheck --jobs $jobs, no mail server:  $("$build/bin/bmicheck" --options "$work/bench.options" \
            --jobs "$jobs" "$work/files" 2>&1 >/dev/null | grep -o '[0-9]* messages: .*')"
    done
} | tee "$build/bench/postfix_throughput.txt"
