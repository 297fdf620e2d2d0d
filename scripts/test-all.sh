#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test, as CI
# does: the whole tree with warnings as errors in three configurations (gcc
# RelWithDebInfo and Release, clang RelWithDebInfo), each with every test
# (unit, preload, artifact and end-to-end, the heavy ones included); the
# format and static checks on the clang build's database; the unit tests
# under ASan+UBSan; then each fuzz target briefly, side by side, from the
# clang build.
#   JOBS=N           jobs for the builds and ctest (default: nproc)
#   TEST_PRESETS="…" the configurations to build and test (default above)
#   FUZZ_SECONDS=N   how long each fuzz target runs (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
read -r -a presets <<<"${TEST_PRESETS:-ci-gcc ci-gcc-release ci-clang}"
scripts/setup.sh test

started=$SECONDS
step() { echo "== $1 ($((SECONDS - started)) s)"; }

for p in "${presets[@]}"; do
  step "$p: build"
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$jobs"
  step "$p: test"
  # The end-to-end tests that do not depend on the configuration (the
  # README's commands on a fresh clone, the Debian package built from the
  # tree) run in the first one only.
  skip=()
  [ "$p" != "${presets[0]}" ] && skip=(-E '^(e2e_fresh_machine|e2e_package)$')
  ctest --preset "$p" -j "$jobs" "${skip[@]}"
done

step "lint"
lint_dir=build-ci-clang
[ -f "$lint_dir/compile_commands.json" ] || lint_dir=build-${presets[0]}
JOBS=$jobs scripts/lint.sh "$lint_dir"

step "sanitize: build and unit tests"
cmake --preset ci-sanitize >/dev/null
cmake --build --preset ci-sanitize -j "$jobs"
ctest --preset ci-sanitize -j "$jobs"

if [ -x scripts/fuzz-smoke.sh ] && command -v clang++ >/dev/null; then
  step "fuzz"
  # The clang build holds the fuzz targets already; otherwise a tree of their own.
  [ -d build-ci-clang/fuzz ] && export FUZZ_BUILD_DIR=${FUZZ_BUILD_DIR:-build-ci-clang}
  JOBS=$jobs scripts/fuzz-smoke.sh "${FUZZ_SECONDS:-10}"
fi
step "all tests passed"
