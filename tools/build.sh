#!/usr/bin/env bash
# Configures and builds one tree. Usage: tools/build.sh [normal|sanitize|fuzz] [target...]
# Without targets everything is built (tests and benchmarks included).
# fuzz: the libFuzzer targets of fuzz/ with clang in build-fuzz (ccache when
# present), a project of its own so the gcc trees never see clang flags.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-normal}
shift || true
targets=()
for t in "$@"; do targets+=(--target "$t"); done
jobs=$(nproc 2>/dev/null || echo 2)
src=.
case "$kind" in
  normal)   dir=build;      extra=() ;;
  sanitize) dir=build-asan; extra=(-DRX_SANITIZE=ON -DRX_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
  fuzz)
    dir=build-fuzz; src=fuzz
    extra=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
    if command -v ccache >/dev/null 2>&1; then
      extra+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
      # Hits across clones: paths relative to the checkout, no working
      # directory in the hash.
      export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
    fi
    ;;
  *) echo "usage: $0 [normal|sanitize|fuzz]" >&2; exit 2 ;;
esac
cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" >/dev/null
cmake --build "$dir" -j "$jobs" "${targets[@]}"
