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
# shellcheck source-path=SCRIPTDIR source=spamd_set.sh
. "$here/spamd_set.sh"
pki="$dir/pki"

names=(good rogue verify)

# start_trusted NAME CERT [MORE SPAMD OPTIONS]: spamd-private in DIR/NAME;
# the probe speaks TLS with the test CA (and the client certificate).
start_trusted() {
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

start_one() {
    case "$1" in
    good) start_trusted good server ;;
    rogue) start_rogue ;;
    verify) start_trusted verify server --ssl-verify --ssl-ca-file "$pki/ca.crt" ;;
    esac
}

case "$action" in
start)
    spamd_set_stop "${names[@]}"
    rm -rf "$pki" "$dir/env"
    sh "$here/../support/make_test_pki.sh" "$pki"
    if ! spamd_set_start "${names[@]}"; then
        echo "spamd_tls: a TLS spamd did not start" >&2
        exit 1
    fi
    {
        echo "PKI=$pki"
        spamd_set_env_lines "${names[@]}"
    } >"$dir/env.new"
    mv "$dir/env.new" "$dir/env"
    ;;
stop)
    spamd_set_stop "${names[@]}"
    rm -f "$dir/env"
    ;;
*)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
