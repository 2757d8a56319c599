#!/bin/bash
# The plugin's main job, end to end: builds, starts the stand-in Kivo service
# over HTTPS with a fresh test CA, configures the registry (companion library
# locations, the customization flag, the service URL, headers and token of the
# client-authentication stand-in, the product's Config and Version), runs
# tessaline-host.exe with the plugin, reports the network going down and up,
# stops it, and prints the document as the service received it and the
# plugin's log. Everything it started is stopped at the end.
#
# Usage: tools/run-demo.sh [--keep-running] [--no-build]
#   --keep-running   keeps the plugin running until Ctrl+C
#   --no-build       uses the existing build
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$ROOT/build"
KEEP_RUNNING=0
BUILD_FIRST=1
for arg in "$@"; do
  case "$arg" in
    --keep-running) KEEP_RUNNING=1 ;;
    --no-build) BUILD_FIRST=0 ;;
    *) echo "usage: $0 [--keep-running] [--no-build]" >&2; exit 2 ;;
  esac
done

[ "$BUILD_FIRST" = 1 ] && "$ROOT/tools/setup.sh" "$BUILD"

export WINEPREFIX="$BUILD/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
NAMESPACE=default
DEMO="$BUILD/demo"
rm -rf "$DEMO"; mkdir -p "$DEMO"; chmod 700 "$DEMO"

SERVICE_PID=""
HOST_PID=""
cleanup() {
  [ -n "$HOST_PID" ] && kill "$HOST_PID" 2>/dev/null || true
  [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null || true
  wine reg delete 'HKLM\SOFTWARE\Norvesk\KR\default' /f /reg:32 >/dev/null 2>&1 || true
  wine reg delete 'HKCU\Software\KivoStandins' /f >/dev/null 2>&1 || true
  "$ROOT/cmake/wine-prefix.sh" stop "$WINEPREFIX"
}
trap cleanup EXIT
"$ROOT/cmake/wine-prefix.sh" start "$WINEPREFIX"

step() { printf '\n== %s\n' "$*"; }

# The access token and the header value are fresh secrets of this run; they
# reach the service through a private file, never a command line.
AUTH_VALUE=$(openssl rand -hex 16)
TOKEN=$(openssl rand -hex 16)
printf '{"headers": {"X-Kivo-Auth": "%s"}, "query": {"token": "%s"}}\n' "$AUTH_VALUE" "$TOKEN" >"$DEMO/service-secrets.json"
chmod 600 "$DEMO/service-secrets.json"

step "Starting the stand-in Kivo service (HTTPS, 127.0.0.1, test CA)"
/usr/bin/python3 "$ROOT/service/kivo_service.py" --shared-certs --config "$DEMO/service-secrets.json" \
  --store "$DEMO/store.jsonl" --requests "$DEMO/requests.jsonl" --port-file "$DEMO/service.ports" \
  >"$DEMO/service.out" 2>&1 &
SERVICE_PID=$!
for _ in $(seq 100); do grep -q '^BUNDLE' "$DEMO/service.ports" 2>/dev/null && break; sleep 0.1; done
PORT=$(sed -n 's/^PORT //p' "$DEMO/service.ports")
CONTROL_PORT=$(sed -n 's/^CONTROL_PORT //p' "$DEMO/service.ports")
BUNDLE=$(sed -n 's/^BUNDLE //p' "$DEMO/service.ports")
echo "service: https://127.0.0.1:$PORT/devices/ (control http://127.0.0.1:$CONTROL_PORT)"

step "Configuring the registry"
winpath() { printf 'Z:%s' "$(printf '%s' "$1" | tr '/' '\\')"; }
regadd() { wine reg add "$@" /f >/dev/null; }
DELAYLOAD='HKLM\SOFTWARE\Norvesk\KR\default\ZEL\DelayLoad'
for dll in nv_zel_client_auth_32.dll zel_proxy_resolver_32.dll nv_customization_32.dll; do
  regadd "$DELAYLOAD" /v "$dll" /t REG_SZ /d "$(winpath "$BUILD/bin/$dll")" /reg:32
  echo "companion: $dll -> $(winpath "$BUILD/bin/$dll")"
done
regadd 'HKLM\SOFTWARE\Norvesk\KR\default\Tessaline' /v Config /t REG_SZ /d demo /reg:32
regadd 'HKLM\SOFTWARE\Norvesk\KR\default\Tessaline' /v Version /t REG_SZ /d 26.12 /reg:32
STANDINS='HKCU\Software\KivoStandins'
regadd "$STANDINS\\nv_customization_32\\Values" /v "$NAMESPACE/pex_service/Pex.UnifiedKinwarden.Enabled" /t REG_DWORD /d 1
regadd "$STANDINS\\nv_zel_client_auth_32" /v Url /t REG_SZ /d "https://127.0.0.1:$PORT"
regadd "$STANDINS\\nv_zel_client_auth_32" /v Headers /t REG_MULTI_SZ /d "X-Kivo-Auth=$AUTH_VALUE"
regadd "$STANDINS\\nv_zel_client_auth_32" /v QueryParameters /t REG_MULTI_SZ /d "token=$TOKEN"
echo "product: Config=demo Version=26.12; customization flag on; service URL, header and token set"

count() { /usr/bin/python3 -c \
  "import urllib.request;print(urllib.request.urlopen('http://127.0.0.1:$CONTROL_PORT/count').read().decode())"; }
wait_for_count() {  # N seconds
  for _ in $(seq $(( $2 * 10 ))); do [ "$(count | tr -dc 0-9)" -ge "$1" ] 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

in_private_trust() {  # the test CA is trusted only inside this private mount namespace
  unshare -m sh -c 'mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && shift && exec "$@"' sh "$BUNDLE" "$@"
}

step "Support check (kivo-check.exe)"
in_private_trust wine "$BUILD/bin/kivo-check.exe" --namespace "$NAMESPACE" | tee "$DEMO/check.out" || true
# The plugin's log file, and how much of it there was before this run.
LOG=$(winepath -u "$(sed -n 's/^Log file *//p' "$DEMO/check.out" | tr -d '\r')" 2>/dev/null || true)
LOG_OFFSET=$( [ -n "$LOG" ] && [ -f "$LOG" ] && stat -c %s "$LOG" || echo 0)

step "Running tessaline-host.exe with the plugin"
mkfifo "$DEMO/host.in"
in_private_trust wine "$BUILD/bin/tessaline-host.exe" --namespace "$NAMESPACE" <"$DEMO/host.in" &
HOST_PID=$!
exec 3>"$DEMO/host.in"

if wait_for_count 1 30; then echo "-> the service stored the device document"; else echo "-> no document arrived"; fi
echo "network 0" >&3; sleep 1
echo "network 1" >&3
echo "(the plugin retries 10 s after the network returns; the document is unchanged, so nothing is sent)"
sleep 12
if [ "$KEEP_RUNNING" = 1 ]; then
  echo "Running until Ctrl+C"
  trap 'echo stop >&3' INT
  wait "$HOST_PID" || true
else
  echo stop >&3
  wait "$HOST_PID" || true
fi
HOST_PID=""
exec 3>&-

step "What the service received"
/usr/bin/python3 - "$DEMO/store.jsonl" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    entry = json.loads(line)
    print(f"time {entry['time']}  X-Transaction {entry['transaction']}")
    print(f"User-Agent {entry['userAgent']}")
    print(json.dumps(entry["document"], indent=2))
PY
echo "documents stored: $(count)"

step "The plugin's log (this run's records)"
if [ -n "$LOG" ] && [ -f "$LOG" ]; then
  echo "($LOG)"
  size=$(stat -c %s "$LOG")
  if [ "$size" -ge "$LOG_OFFSET" ]; then tail -c +"$((LOG_OFFSET + 1))" "$LOG" | tr -d '\r'; else tr -d '\r' <"$LOG"; fi
  if grep -q -e "$AUTH_VALUE" -e "$TOKEN" "$LOG"; then echo "ERROR: a secret reached the log"; exit 1; fi
else
  echo "(no log file found)"
fi
