#!/bin/bash
# spamd_learn.sh start|stop DIR
#
# CTest fixture: private spamd that learn (spamd --allow-tell, Bayes on,
# one Bayes database a user under DIR/users; see SPAMD_PRIVATE_LEARN in
# scripts/spamd-private.sh), all three sharing DIR/users, on 127.0.0.1:
#   DIR/a, DIR/b  plain TCP, the two daemons of a pool
#   DIR/tls       spamd --ssl with the certificate of a private CA made by
#                 tests/support/make_test_pki.sh in DIR/pki
# start writes DIR/env: USERS, PKI, A_PORT, B_PORT, TLS_PORT and their
# PIDs.  stop ends them all.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=spamd_set.sh
. "$here/spamd_set.sh"
pki="$dir/pki"
names=(a b tls)

start_one() {
    local name=$1
    if [ "$name" = tls ]; then
        SPAMD_PRIVATE_CHILDREN=1 SPAMD_PRIVATE_LEARN="$dir/users" \
            SPAMD_PRIVATE_TLS_ARGS="--ssl --server-key $pki/server.key --server-cert $pki/server.crt" \
            SPAMC_PROBE_TLS_CA="$pki/ca.crt" "$private" start "$dir/$name"
    else
        SPAMD_PRIVATE_CHILDREN=1 SPAMD_PRIVATE_LEARN="$dir/users" "$private" start "$dir/$name"
    fi
}

stop_all() {
    spamd_set_stop "${names[@]}"
    rm -f "$dir/env"
}

case "$action" in
start)
    stop_all
    rm -rf "$pki" "$dir/users"
    sh "$here/../support/make_test_pki.sh" "$pki"
    if ! spamd_set_start "${names[@]}"; then
        rm -f "$dir/env"
        echo "spamd_learn: a learning spamd did not start" >&2
        exit 1
    fi
    {
        echo "USERS=$dir/users"
        echo "PKI=$pki"
        spamd_set_env_lines "${names[@]}"
    } >"$dir/env.new"
    mv "$dir/env.new" "$dir/env"
    ;;
stop)
    stop_all
    ;;
*)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
