#!/usr/bin/env bash
# Signing speed of the PKCS#11 module through the rx7100-vtoken service next
# to SoftHSM2 and OpenSSL with the same keys, alternated in one process, with
# the machine's load around it. Usage: tools/bench_sign.sh [seconds per round] [rounds]
# Builds the benchmark in build/ when needed; the figures go to stdout as
# Markdown tables.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-1}
rounds=${2:-5}
if [ ! -x build/bench/bench_p11_sign_softhsm ]; then
  tools/build.sh normal rx7100_pkcs11 rx7100-vtoken bench_p11_sign_softhsm >/dev/null
fi
echo "run: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, before: $(uptime | sed 's/.*load average/load average/')"
build/bench/bench_p11_sign_softhsm "$seconds" "$rounds"
echo
echo "after: $(uptime | sed 's/.*load average/load average/')"
