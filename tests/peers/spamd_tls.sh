#!/bin/bash
# spamd_tls.sh start|stop DIR
#
# CTest fixture: private spamd that speak TLS (spamd --ssl), each started
# by scripts/spamd-private.sh on 127.0.0.1, with a private PKI made by
# tests/support/make_test_pki.sh in DIR/pki:
#   DIR/good     the certificate from the trusted CA (pki/ca.crt)
#   DIR/rogue    a certificate from a CA nobody trusts
#   DIR/verify   the trusted certificate, and a client certificate from
#                pki/ca.crt required (--ssl-verify)
# start writes DIR/env: PKI, GOOD_PORT, ROGUE_PORT, VERIFY_PORT and the
# three spamd's PIDs.  stop ends them all.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
private="$here/../../scripts/spamd-private.sh"
[ $# -eq 2 ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
action=$1
mkdir -p "$2"
dir=$(cd "$2" && pwd)
pki="$dir/pki"

# start_one NAME CERT [MORE SPAMD OPTIONS]: spamd-private in DIR/NAME;
# the probe speaks TLS with the test CA (and the client certificate).
start_one() {
    local name=$1 cert=$2
    shift 2
    SPAMD_PRIVATE_CHILDREN=1 \
        SPAMD_PRIVATE_TLS_ARGS="--ssl --server-key $pki/$cert.key --server-cert $pki/$cert.crt $*" \
        SPAMC_PROBE_TLS_CA="$pki/ca.crt" SPAMC_PROBE_TLS_CERT="$pki/client.crt" SPAMC_PROBE_TLS_KEY="$pki/client.key" \
        "$private" start "$dir/$name"
}

# A rogue certificate does not verify by the test CA; the probe of that
# daemon trusts the CA that made it.
start_rogue() {
    SPAMD_PRIVATE_CHILDREN=1 \
        SPAMD_PRIVATE_TLS_ARGS="--ssl --server-key $pki/rogue.key --server-cert $pki/rogue.crt" \
        SPAMC_PROBE_TLS_CA="$pki/other-ca.crt" "$private" start "$dir/rogue"
}

value() { sed -n "s/^$1=//p" "$dir/$2/env"; }

case "$action" in
start)
    for name in good rogue verify; do "$private" stop "$dir/$name"; done
    rm -rf "$pki" "$dir/env"
    sh "$here/../support/make_test_pki.sh" "$pki"
    start_one good server &
    good=$!
    start_rogue &
    rogue=$!
    start_one verify server --ssl-verify --ssl-ca-file "$pki/ca.crt" &
    verify=$!
    failed=0
    wait "$good" || failed=1
    wait "$rogue" || failed=1
    wait "$verify" || failed=1
    if [ "$failed" -ne 0 ]; then
        for name in good rogue verify; do "$private" stop "$dir/$name"; done
        echo "spamd_tls: a TLS spamd did not start" >&2
        exit 1
    fi
    {
        echo "PKI=$pki"
        for name in good rogue verify; do
            upper=$(echo "$name" | tr a-z A-Z)
            echo "${upper}_PORT=$(value PORT "$name")"
            echo "${upper}_PID=$(value PID "$name")"
        done
    } >"$dir/env.new"
    mv "$dir/env.new" "$dir/env"
    ;;
stop)
    for name in good rogue verify; do "$private" stop "$dir/$name"; done
    rm -f "$dir/env"
    ;;
*)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
