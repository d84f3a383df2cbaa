#!/usr/bin/env bash
# Configures and builds one tree. Usage: tools/build.sh [normal|sanitize|fuzz] [target...]
# Without targets everything is built (tests and benchmarks included).
# fuzz: the libFuzzer targets of fuzz/ with clang in build-fuzz, a project of
# its own so the gcc trees never see clang flags. Every tree compiles through
# ccache when it is installed.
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
    # Debian's clang-14 package installs clang-14/clang++-14; the bare names
    # come from the package clang, which a minimal system does not have.
    cc=clang; cxx=clang++
    if command -v clang-14 >/dev/null 2>&1 && command -v clang++-14 >/dev/null 2>&1; then
      cc=clang-14; cxx=clang++-14
    fi
    extra=(-DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx")
    ;;
  *) echo "usage: $0 [normal|sanitize|fuzz]" >&2; exit 2 ;;
esac
if command -v ccache >/dev/null 2>&1; then
  extra+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Hits across clones: paths relative to the checkout, no working
  # directory in the hash.
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
fi
cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" >/dev/null
cmake --build "$dir" -j "$jobs" "${targets[@]}"
