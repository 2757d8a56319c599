#!/bin/sh
# tls_test_env.sh BASEDIR -- command args...
#
# Makes fresh test certificates in a new folder under BASEDIR (build tree)
# and runs the command in a private mount namespace in which the host's CA
# bundle, which Wine trusts, is replaced by that bundle plus the test CA. The
# machine's own trust store is never touched.
#
#   server.pem/.key  127.0.0.1 and localhost, issued by the trusted test CA
#   other.pem/.key   the same names, issued by a CA nobody trusts
#
# Exported to the command:
#   KIVO_TEST_CERT_DIR                 the folder (Linux path)
#   KIVO_TEST_SERVER_CERT_DER_HEX      DER bytes of server.pem, hexadecimal
#   KIVO_TEST_OTHER_CERT_DER_HEX       DER bytes of other.pem, hexadecimal
#   KIVO_TEST_SERVER_CERT_NOT_BEFORE   validity of server.pem, seconds since 1970
#   KIVO_TEST_SERVER_CERT_NOT_AFTER
set -e
base=$1
shift
[ "$1" = "--" ] && shift
mkdir -p "$base"
dir=$(mktemp -d "$base/tls.XXXXXX")
trap 'rm -rf "$dir"' EXIT

make_ca() {  # name subject
    openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "$2" \
        -keyout "$dir/$1.key" -out "$dir/$1.pem" >/dev/null 2>&1
}
make_server() {  # name ca subject
    openssl req -newkey rsa:2048 -nodes -subj "$3" \
        -keyout "$dir/$1.key" -out "$dir/$1.csr" >/dev/null 2>&1
    printf 'subjectAltName=IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' > "$dir/$1.ext"
    openssl x509 -req -in "$dir/$1.csr" -CA "$dir/$2.pem" -CAkey "$dir/$2.key" -CAcreateserial \
        -days 20 -extfile "$dir/$1.ext" -out "$dir/$1.pem" >/dev/null 2>&1
}
der_hex() { openssl x509 -in "$1" -outform DER | od -An -v -tx1 | tr -d ' \n'; }
epoch_of() { date -u -d "$(openssl x509 -in "$1" -noout "$2" | cut -d= -f2)" +%s; }

make_ca ca "/O=Kivo Test/CN=Kivo Test CA"
make_ca otherca "/O=Kivo Other/CN=Kivo Untrusted CA"
make_server server ca "/O=Kivo Test/CN=Kivo Test Server"
make_server other otherca "/O=Kivo Other/CN=Kivo Other Server"
cat /etc/ssl/certs/ca-certificates.crt "$dir/ca.pem" > "$dir/bundle.pem"

KIVO_TEST_CERT_DIR=$dir
KIVO_TEST_SERVER_CERT_DER_HEX=$(der_hex "$dir/server.pem")
KIVO_TEST_OTHER_CERT_DER_HEX=$(der_hex "$dir/other.pem")
KIVO_TEST_SERVER_CERT_NOT_BEFORE=$(epoch_of "$dir/server.pem" -startdate)
KIVO_TEST_SERVER_CERT_NOT_AFTER=$(epoch_of "$dir/server.pem" -enddate)
export KIVO_TEST_CERT_DIR KIVO_TEST_SERVER_CERT_DER_HEX KIVO_TEST_OTHER_CERT_DER_HEX \
    KIVO_TEST_SERVER_CERT_NOT_BEFORE KIVO_TEST_SERVER_CERT_NOT_AFTER

# Not exec: the trap removes the folder when the command ends.
unshare -m sh -c 'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"' "$dir/bundle.pem" "$@"
