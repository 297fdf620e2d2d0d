#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for
# SECONDS (default 10) from its seed corpus, up to JOBS of them side by side
# (each runs on one core); fails on any finding. New inputs and crash
# artifacts stay in the build directory, never in the repository.
#   scripts/fuzz-smoke.sh [SECONDS]     (FUZZ_BUILD_DIR overrides build-fuzz:
#   a tree configured with TOLMARIX_FUZZ=ON, such as the ci-clang preset's,
#   is used as it is; FUZZ_CMAKE_ARGS adds configure options otherwise)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
build=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=${JOBS:-$(nproc)}

if ! grep -q '^TOLMARIX_FUZZ:BOOL=ON$' "$build/CMakeCache.txt" 2>/dev/null; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTOLMARIX_FUZZ=ON -DTOLMARIX_BUILD_TOOLS=OFF ${FUZZ_CMAKE_ARGS:-} >/dev/null
fi
cmake --build "$build" --target fuzz_targets -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target: its result goes to $work/result ("ok <executions>" or "finding").
fuzz_one() {
  local bin=$1 stem=$2 work=$3 seeds=tests/fuzz/corpus/$2
  [ -d "$seeds" ] || seeds=
  mkdir -p "$work/corpus" "$work/artifacts"
  if "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=8192 \
       -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
       "$work/corpus" ${seeds:+"$seeds"} >"$work/run.log" 2>&1; then
    echo "ok $(sed -n 's/^stat::number_of_executed_units: *//p' "$work/run.log" | tail -1)" >"$work/result"
  else
    echo finding >"$work/result"
  fi
}

names=()
for bin in "$build"/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  stem=${name#fuzz_}
  work="$build/fuzz-work/$stem"
  rm -f "$work/result"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  echo "== $name: ${seconds}s"
  fuzz_one "$bin" "$stem" "$work" &
  names+=("$name")
done
wait

status=0
summary=()
for name in "${names[@]}"; do
  work="$build/fuzz-work/${name#fuzz_}"
  read -r result execs <"$work/result" || result=finding
  if [ "$result" = ok ]; then
    summary+=("$name: ${execs:-?} executions, no finding")
  else
    status=1
    summary+=("$name: FINDING (see $work/run.log and $work/artifacts)")
    tail -60 "$work/run.log"
  fi
done
printf '%s\n' "${summary[@]}"
exit $status
