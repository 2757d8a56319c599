#!/bin/bash
# Signs a shipped image with Authenticode (SHA-256), writing a signed copy.
# The vendor's certificate and key never enter this repository: they come
# from the signing machine (a PKCS#12 file or the certificate chain and key;
# the password from a file, never the command line).
# Usage: tools/sign-release.sh IN OUT -- SIGNING_OPTIONS...
#   e.g. -- -pkcs12 vendor.pfx -readpass pass.txt -ts http://timestamp.example
#        -- -certs chain.pem -key key.pem
# A release is time-stamped (-ts, RFC 3161) so that its signature outlives
# the certificate; the suite's own signing has no server to ask.
set -euo pipefail
in=${1:?usage: $0 IN OUT -- SIGNING_OPTIONS...} out=${2:?usage: $0 IN OUT -- SIGNING_OPTIONS...}
shift 2
[ "${1:-}" = "--" ] && shift
osslsigncode sign -h sha256 -n "Tessaline Kivo registration plugin" "$@" -in "$in" -out "$out"
