#!/bin/bash
# The signature step works: a code-signing certificate of a test CA, both made
# here and removed afterwards, signs a copy of the DLL; osslsigncode accepts
# the signature against that CA (and refuses it against another); the signed
# DLL loads and passes the host-boundary tests.
# Usage: tools/signing_test.sh WINE_RUN BIN_DIR WORK_DIR
# Exits 77 (skipped) where osslsigncode is absent (the Wine 10 root).
set -euo pipefail
wine_run=$1 bin=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
command -v osslsigncode >/dev/null || { echo "no osslsigncode here: skipped"; exit 77; }
rm -rf "$work"
mkdir -p "$work/certs" "$work/signed"
trap 'rm -rf "$work/certs"' EXIT
cd "$work/certs"
ca() {
  openssl req -x509 -newkey rsa:3072 -nodes -sha256 -days 2 -subj "/CN=$1" -keyout "$1.key" -out "$1.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
ca kivo-test-ca
ca unrelated-ca
openssl req -newkey rsa:3072 -nodes -sha256 -subj "/CN=Norvesk test code signing" \
  -keyout signer.key -out signer.csr 2>/dev/null
printf '%s\n' basicConstraints=CA:FALSE keyUsage=critical,digitalSignature extendedKeyUsage=codeSigning >signer.ext
openssl x509 -req -in signer.csr -CA kivo-test-ca.pem -CAkey kivo-test-ca.key -CAcreateserial -days 1 -sha256 \
  -extfile signer.ext -out signer.pem 2>/dev/null

cp "$bin/plugin_host_interface_test.exe" "$bin/plugin_dll_test.exe" "$work/signed/"
cp -r "$bin/shared-runtime" "$work/signed/"
dll="$work/signed/tessaline_kivo_plugin.dll"
before=$(sha256sum <"$bin/tessaline_kivo_plugin.dll")
"$here/sign-release.sh" "$bin/tessaline_kivo_plugin.dll" "$dll" -- -certs signer.pem -key signer.key
[ "$(sha256sum <"$bin/tessaline_kivo_plugin.dll")" = "$before" ] || { echo "the unsigned DLL changed"; exit 1; }

osslsigncode verify -CAfile kivo-test-ca.pem -in "$dll" >verify.log 2>&1 || { cat verify.log; exit 1; }
grep -E "Signature verification: ok|Number of verified signatures: 1" verify.log
if osslsigncode verify -CAfile unrelated-ca.pem -in "$dll" >unrelated.log 2>&1; then
  echo "the signature was accepted against an unrelated CA"; cat unrelated.log; exit 1
fi
echo "refused against an unrelated CA, as it must be"

cd "$work/signed"
"$wine_run" ./plugin_host_interface_test.exe --gtest_filter='PluginDll.*:HostBoundary.*' --gtest_brief=1
"$wine_run" ./plugin_dll_test.exe --gtest_brief=1
cd / && rm -rf "$work"
