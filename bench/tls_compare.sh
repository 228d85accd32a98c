#!/bin/bash
# tls_compare.sh [COUNT] - TLS to spamd against plain TCP, one run each.
#
# Starts two private spamd on loopback (scripts/spamd-private.sh), one
# plain and one with --ssl and a certificate from a private CA made by
# tests/support/make_test_pki.sh, and sends COUNT messages (default 200,
# examples/messages/plain.eml) one after the other through:
#   plugin plain   bmicheck, the plug-in over plain TCP
#   plugin TLS     bmicheck, the plug-in with TLS=1 (one system: every
#                  message after the first resumes the session)
#   spamc -S       Debian's spamc with SSL, started once per message
# and prints the wall time of each run, the time per message and the
# ratio to the plain run.  Every daemon is stopped at the end.
#
# BUILD_DIR (default build) is the CMake build directory; bmicheck must be
# built there.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
timed_run_name=tls_compare
# shellcheck source=timed_run.sh
. "$here/timed_run.sh"
compare_setup "$@"

work=$(mktemp -d /tmp/tls-compare.XXXXXX)
stop_all() {
    "$root/scripts/spamd-private.sh" stop "$work/plain" >/dev/null 2>&1 || true
    "$root/scripts/spamd-private.sh" stop "$work/tls" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap stop_all EXIT INT TERM

sh "$root/tests/support/make_test_pki.sh" "$work/pki"
"$root/scripts/spamd-private.sh" start "$work/plain" >/dev/null
SPAMD_PRIVATE_TLS_ARGS="--ssl --server-key $work/pki/server.key --server-cert $work/pki/server.crt" \
    SPAMC_PROBE_TLS_CA="$work/pki/ca.crt" "$root/scripts/spamd-private.sh" start "$work/tls" >/dev/null
plain_port=$(sed -n 's/^PORT=//p' "$work/plain/env")
tls_port=$(sed -n 's/^PORT=//p' "$work/tls/env")

mkdir "$work/messages"
for i in $(seq -w 1 "$count"); do cp "$root/examples/messages/plain.eml" "$work/messages/$i.eml"; done
printf 'HOST=127.0.0.1\nPORT=%s\nTIMEOUT=60\n' "$plain_port" >"$work/plain.options"
printf 'HOST=127.0.0.1\nPORT=%s\nTIMEOUT=60\nTLS=1\nTLS_CA_FILE=%s\n' "$tls_port" "$work/pki/ca.crt" \
    >"$work/tls.options"

spamc_each() {
    local message
    for message in "$work"/messages/*.eml; do
        spamc -S -d 127.0.0.1 -p "$tls_port" -c <"$message" >/dev/null || [ $? -eq 1 ]
    done
}

# Warm both daemons (their first message loads the rules' caches).
"$bmicheck" --options "$work/plain.options" "$root/examples/messages/plain.eml" >/dev/null 2>&1 || true
"$bmicheck" --options "$work/tls.options" "$root/examples/messages/plain.eml" >/dev/null 2>&1 || true

run "plugin plain" "$bmicheck" --options "$work/plain.options" "$work/messages"
plain=$took
run "plugin TLS" "$bmicheck" --options "$work/tls.options" "$work/messages"
tls=$took
run "spamc -S" spamc_each
spamc=$took

line() { awk -v label="$1" -v ns="$2" -v base="$plain" -v n="$count" \
    'BEGIN { printf "%-14s %8.2f s  %7.2f ms/message  %5.2f x plain\n", label, ns / 1e9, ns / 1e6 / n, ns / base }'; }
echo "$count messages (examples/messages/plain.eml), one at a time, spamd on loopback:"
line "plugin plain" "$plain"
line "plugin TLS" "$tls"
line "spamc -S" "$spamc"
