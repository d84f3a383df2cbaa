#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan, tree build-fuzz) and runs
# each for a bounded time on a copy of its seed corpus fuzz/corpus/<target>/.
# Exits non-zero when any target finds a crash, a leak, a sanitizer report,
# a timeout or an out-of-memory; the input is kept in build-fuzz/run/.
#
#   tools/fuzz.sh                  build and run every target
#   tools/fuzz.sh TARGET...        only these targets
#   tools/fuzz.sh --record-seeds   rewrite the recorded seeds in fuzz/corpus/
#
# RX_FUZZ_SECONDS: seconds per target (default 20).
# Reproduce a finding: build-fuzz/<target> build-fuzz/run/<target>-crash-...
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${RX_FUZZ_SECONDS:-20}

if [ "${1:-}" = "--record-seeds" ]; then
  tools/build.sh fuzz record_seeds
  ASAN_OPTIONS=detect_leaks=0 build-fuzz/record_seeds fuzz/corpus
  exit 0
fi

tools/build.sh fuzz
if [ $# -gt 0 ]; then targets=("$@"); else mapfile -t targets < build-fuzz/fuzz_targets.txt; fi

work=build-fuzz/run
rm -rf "$work"
mkdir -p "$work"
# The targets' scratch directories (in memory where possible).
RX_FUZZ_TMP=$(mktemp -d /dev/shm/rx-fuzz-run-XXXXXX 2>/dev/null || mktemp -d /tmp/rx-fuzz-run-XXXXXX)
export RX_FUZZ_TMP
trap 'rm -rf "$RX_FUZZ_TMP"' EXIT
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x /usr/bin/llvm-symbolizer-14 ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14
fi

failed=()
summary=()
for t in "${targets[@]}"; do
  bin=build-fuzz/$t
  if [ ! -x "$bin" ]; then
    echo "fuzz: no target $t" >&2
    failed+=("$t")
    continue
  fi
  corpus=$work/$t
  mkdir -p "$corpus"
  if [ -d "fuzz/corpus/$t" ]; then cp -r "fuzz/corpus/$t/." "$corpus/"; fi
  log=$work/$t.log
  echo "fuzz: $t for ${seconds}s"
  rc=0
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="$work/$t-" "$corpus" >"$log" 2>&1 || rc=$?
  execs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log" | tail -n 1)
  rate=$(awk '/stat::average_exec_per_sec/ {print $2}' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | awk '{print $2}')
  summary+=("$(printf '%-18s %10s execs %7s/s  cov %6s  %s' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" \
    "$([ $rc -eq 0 ] && echo ok || echo "FAILED (rc $rc)")")")
  if [ $rc -ne 0 ]; then
    failed+=("$t")
    echo "fuzz: $t failed (rc $rc); the end of $log:" >&2
    tail -n 60 "$log" >&2
    ls "$work"/"$t"-* 2>/dev/null >&2 || true
  fi
done

echo "fuzz: ${seconds}s per target"
printf '  %s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
