#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for
# SECONDS (default 10) from its seed corpus; fails on any finding. New inputs
# and crash artifacts stay in the build directory, never in the repository.
#   scripts/fuzz-smoke.sh [SECONDS]     (FUZZ_BUILD_DIR overrides build-fuzz,
#   FUZZ_CMAKE_ARGS adds configure options)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
build=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=${JOBS:-$(nproc)}

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLMARIX_FUZZ=ON -DTOLMARIX_BUILD_TOOLS=OFF ${FUZZ_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" --target fuzz_targets -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
summary=()
for bin in "$build"/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  stem=${name#fuzz_}
  work="$build/fuzz-work/$stem"
  mkdir -p "$work/corpus" "$work/artifacts"
  seeds=tests/fuzz/corpus/$stem
  [ -d "$seeds" ] || seeds=
  log="$work/run.log"
  echo "== $name: ${seconds}s"
  if "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=8192 \
       -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
       "$work/corpus" ${seeds:+"$seeds"} >"$log" 2>&1; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    summary+=("$name: ${execs:-?} executions, no finding")
  else
    status=1
    summary+=("$name: FINDING (see $log and $work/artifacts)")
    tail -60 "$log"
  fi
done
printf '%s\n' "${summary[@]}"
exit $status
