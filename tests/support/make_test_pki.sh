#!/bin/sh
# make_test_pki.sh DIR - a private PKI for the TLS tests, made afresh in
# DIR with the openssl command (P-256 keys, nothing asks for input):
#
#   ca.crt ca.key                the CA the tests trust
#   other-ca.crt other-ca.key    a CA nobody trusts
#   server.crt server.key        from ca: CN localhost, SAN DNS:localhost
#                                and IP:127.0.0.1, IP:::1
#   expired.crt expired.key      from ca, the same names, expired yesterday
#   rogue.crt rogue.key          from other-ca, the same names
#   client.crt client.key        a client certificate from ca
#   stranger.crt stranger.key    a client certificate from other-ca
#   wrong.key                    a key that belongs to no certificate
#
set -eu
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
dir=$1
mkdir -p "$dir"
cd "$dir"

newkey() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }

# ca NAME SUBJECT
ca() {
    newkey "$1"
    openssl req -x509 -new -key "$1.key" -out "$1.crt" -days 3650 -subj "/CN=$2" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}

# leaf NAME ISSUER SUBJECT DAYS EXTENSIONS (DAYS -1: expired yesterday)
leaf() {
    newkey "$1"
    openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$3" 2>/dev/null
    printf '%s\n' "$5" >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$2.crt" -CAkey "$2.key" -set_serial "0x$(openssl rand -hex 8)" \
        -days "$4" -extfile "$1.ext" -out "$1.crt" 2>/dev/null
    rm -f "$1.csr" "$1.ext"
}

server_names='subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1
extendedKeyUsage=serverAuth'
client_use='extendedKeyUsage=clientAuth'

ca ca "mtacli test CA"
ca other-ca "mtacli untrusted CA"
leaf server ca localhost 825 "$server_names"
leaf expired ca localhost -1 "$server_names"
leaf rogue other-ca localhost 825 "$server_names"
leaf client ca "mtacli test client" 825 "$client_use"
leaf stranger other-ca "mtacli stranger" 825 "$client_use"
newkey wrong
# Readable by the unprivileged user spamd runs as.
chmod 644 ./*.crt ./*.key
