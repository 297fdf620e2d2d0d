#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the
# default build (unit, preload, artifact and end-to-end tests), the format and
# static checks, then the unit tests again under ASan+UBSan, then each fuzz
# target briefly when clang is available.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
scripts/setup.sh test

cmake --preset default -DTOLMARIX_BUILD_TESTS=ON >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"
# Format differences fail; clang-tidy's findings are shown as warnings.
JOBS=$jobs scripts/lint.sh build

cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$jobs"
ctest --preset sanitize -j "$jobs"

if [ -x scripts/fuzz-smoke.sh ] && command -v clang++ >/dev/null; then
  scripts/fuzz-smoke.sh "${FUZZ_SECONDS:-10}"
fi
echo "all tests passed"
