#!/usr/bin/env bash
# Installs what is missing, builds, starts the virtual token service in a
# temporary directory, plugs one token of each transport (HID reports, HID
# control channel, SCSI generic) and runs the demo program against them
# through the library. The service is stopped on exit, whatever happens.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
# Only what the demo runs: the service and the demo program (with the
# library it links). tools/test.sh builds everything.
tools/build.sh normal rx7100-vtoken rx7100_demo

vtoken=build/rx7100-vtoken
dir=$(mktemp -d /tmp/rx7100-demo-XXXXXX)
cleanup() {
  "$vtoken" stop --dir "$dir/svc" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT

"$vtoken" serve --dir "$dir/svc" --background
# Each with a fingerprint sensor (feature word 3), finger 3 lying on it.
echo "plugged (hid):    $("$vtoken" plug --dir "$dir/svc" --transport hid --serial DEMO-HID --feature 3)"
echo "plugged (hidctr): $("$vtoken" plug --dir "$dir/svc" --transport hidctr --serial DEMO-HIDCTR --feature 3)"
echo "plugged (scsi):   $("$vtoken" plug --dir "$dir/svc" --transport scsi --serial DEMO-SCSI --feature 3)"
"$vtoken" list --dir "$dir/svc"
for serial in DEMO-HID DEMO-HIDCTR DEMO-SCSI; do
  "$vtoken" finger --dir "$dir/svc" "$serial" place 3
done

# A self-signed certificate for the demo to import into a container.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$dir/demo-key.pem" -subj "/CN=RX7100 demo certificate" -days 30 \
  -outform DER -out "$dir/demo-cert.der" 2>/dev/null

RX7100_VTOKEN="$dir/svc" RX7100_DEMO_CERT="$dir/demo-cert.der" \
  RX7100_DEMO_CERT_OUT="$dir/exported.der" build/rx7100_demo
echo "certificate read back from the token:"
openssl x509 -inform DER -in "$dir/exported.der" -noout -subject -enddate | sed 's/^/  /'

# Each transport carries its traffic on its own channel: interrupt reports,
# class control requests, SG_IO commands.
for serial in DEMO-HID DEMO-HIDCTR DEMO-SCSI; do
  echo "service counters of $serial:"
  "$vtoken" stats --dir "$dir/svc" "$serial" | sed 's/^/  /'
done

# Signing with OpenSSL through the PKCS#11 module: a key pair generated on
# the HID token (its application "DEMO-APP" now has the user PIN the demo
# set), a self-signed certificate made by `openssl req` with that key
# through the PKCS#11 engine, and `openssl dgst -sign`; OpenSSL alone
# checks both.
engine=/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so
module="$PWD/build/librx7100_pkcs11.so"
pin=demo-user-654321
if command -v pkcs11-tool >/dev/null && [ -r "$engine" ]; then
  export RX7100_VTOKEN="$dir/svc"
  slot=$(pkcs11-tool --module "$module" --list-token-slots 2>/dev/null |
    awk '/^Slot/ {s=$3} /serial num *: DEMO-HID/ {print s; exit}' | tr -d '()')
  pkcs11-tool --module "$module" --slot "$slot" --login --pin "$pin" \
    --keypairgen --key-type rsa:2048 >/dev/null
  id=$(pkcs11-tool --module "$module" --slot "$slot" --login --pin "$pin" \
    --list-objects --type privkey 2>/dev/null | awk '/ID:/ {print $2; exit}')
  uri="pkcs11:serial=DEMO-HID;id=$(echo "$id" | sed 's/../%&/g');type=private"
  cat >"$dir/openssl.cnf" <<CNF
openssl_conf = openssl_init
[openssl_init]
engines = engine_section
[engine_section]
pkcs11 = pkcs11_section
[pkcs11_section]
engine_id = pkcs11
dynamic_path = $engine
MODULE_PATH = $module
PIN = $pin
init = 0
CNF
  export OPENSSL_CONF="$dir/openssl.cnf"
  openssl req -new -x509 -days 30 -engine pkcs11 -keyform engine -key "$uri" \
    -subj "/CN=RX7100 token key" -sha256 -out "$dir/token-cert.pem" 2>/dev/null
  echo "hello from the token" >"$dir/message.txt"
  openssl dgst -sha256 -engine pkcs11 -keyform engine -sign "$uri" \
    -out "$dir/message.sig" "$dir/message.txt" 2>/dev/null
  unset OPENSSL_CONF
  echo "certificate made by openssl req with the token's key:"
  openssl x509 -in "$dir/token-cert.pem" -noout -subject | sed 's/^/  /'
  openssl verify -CAfile "$dir/token-cert.pem" "$dir/token-cert.pem" | sed 's/^/  /'
  openssl x509 -in "$dir/token-cert.pem" -noout -pubkey >"$dir/token-pub.pem"
  echo "signature made by openssl dgst -sign through the module:"
  openssl dgst -sha256 -verify "$dir/token-pub.pem" -signature "$dir/message.sig" \
    "$dir/message.txt" | sed 's/^/  /'
fi
