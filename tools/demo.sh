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
