#!/bin/sh
# tls_test_env.sh -- command args...
#
# Runs the command in a private mount namespace in which the host's CA
# bundle, which Wine trusts, is replaced by the system bundle plus the test
# CA of this Wine prefix. The certificates are the prefix's shared set
# (service/kivo_service.py --shared-certs): Wine keeps the trusted roots in
# the prefix's registry and each process replaces them with its own bundle,
# so everything that runs in one prefix must trust the same CA. The
# machine's own trust store is never touched.
#
#   server.pem/.key     127.0.0.1 and localhost, issued by the trusted test CA
#   untrusted.pem/.key  the same names, issued by a CA nobody trusts
#
# Exported to the command:
#   KIVO_TEST_CERT_DIR                 the folder (Linux path)
#   KIVO_TEST_SERVER_CERT_DER_HEX      DER bytes of server.pem, hexadecimal
#   KIVO_TEST_OTHER_CERT_DER_HEX       DER bytes of untrusted.pem, hexadecimal
#   KIVO_TEST_SERVER_CERT_NOT_BEFORE   validity of server.pem, seconds since 1970
#   KIVO_TEST_SERVER_CERT_NOT_AFTER
set -e
[ "$1" = "--" ] && shift
here=$(cd "$(dirname "$0")" && pwd)
bundle=$(/usr/bin/python3 "$here/../service/kivo_service.py" --shared-certs --certs-only | sed -n 's/^BUNDLE //p')
dir=$(dirname "$bundle")

der_hex() { openssl x509 -in "$1" -outform DER | od -An -v -tx1 | tr -d ' \n'; }
epoch_of() { date -u -d "$(openssl x509 -in "$1" -noout "$2" | cut -d= -f2)" +%s; }

KIVO_TEST_CERT_DIR=$dir
KIVO_TEST_SERVER_CERT_DER_HEX=$(der_hex "$dir/server.pem")
KIVO_TEST_OTHER_CERT_DER_HEX=$(der_hex "$dir/untrusted.pem")
KIVO_TEST_SERVER_CERT_NOT_BEFORE=$(epoch_of "$dir/server.pem" -startdate)
KIVO_TEST_SERVER_CERT_NOT_AFTER=$(epoch_of "$dir/server.pem" -enddate)
export KIVO_TEST_CERT_DIR KIVO_TEST_SERVER_CERT_DER_HEX KIVO_TEST_OTHER_CERT_DER_HEX \
    KIVO_TEST_SERVER_CERT_NOT_BEFORE KIVO_TEST_SERVER_CERT_NOT_AFTER

exec unshare -m sh -c 'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"' "$bundle" "$@"
