#!/usr/bin/env bash
# Format and static checks over the library and the tools, as the test
# command runs them: a clang-format difference fails, and so does a clang-tidy
# error (a source it cannot compile, a database it cannot read); clang-tidy's
# warnings are printed for the reader and do not fail.
#   scripts/lint.sh [BUILD_DIR]
# clang-tidy reads BUILD_DIR/compile_commands.json when a clang build wrote
# it. A gcc build's commands hold flags clang does not know, so for one of
# those the same tree is configured again with clang (configure only, into
# BUILD_DIR/clang-tidy-db) and clang-tidy reads that database.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=${JOBS:-$(nproc)}
mapfile -t files < <(git ls-files 'capture/*.cpp' 'capture/*.h' 'tools/*.cpp' 'tools/*.h')

status=0
if ! clang-format --dry-run -Werror "${files[@]}"; then
  echo "lint: clang-format finds differences (run: clang-format -i on the files above)"
  status=1
fi
[ $status -eq 0 ] && echo "lint: format clean"

compiler_id() {
  sed -n 's/^set(CMAKE_CXX_COMPILER_ID "\(.*\)")$/\1/p' "$1"/CMakeFiles/*/CMakeCXXCompiler.cmake 2>/dev/null | head -1
}

if ! command -v clang-tidy >/dev/null || [ ! -f "$build/compile_commands.json" ]; then
  echo "lint: clang-tidy skipped (not installed, or no $build/compile_commands.json)"
  exit $status
fi
db=$build
if [ "$(compiler_id "$build")" != Clang ]; then
  db=$build/clang-tidy-db
  if ! CC=clang CXX=clang++ cmake -S . -B "$db" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
       -DTOLMARIX_BUILD_TESTS=OFF >"$build/clang-tidy-db.log" 2>&1; then
    cat "$build/clang-tidy-db.log"
    echo "lint: clang-tidy: no clang database could be configured (see above)"
    exit 1
  fi
fi

mapfile -t sources < <(printf '%s\n' "${files[@]}" | grep '\.cpp$')
out=$(mktemp)
trap 'rm -f "$out"' EXIT
tidy_status=0
printf '%s\n' "${sources[@]}" | xargs -P "$jobs" -n 4 clang-tidy -p "$db" --quiet >"$out" 2>&1 || tidy_status=$?
# A header's finding shows once per source that includes it: print it once.
warnings=$(grep -A3 ': warning:' "$out" | awk '/: warning:/ { keep = !seen[$0]++ } keep' || true)
[ -n "$warnings" ] && printf '%s\n' "$warnings"
findings=$({ grep ': warning:' "$out" || true; } | sort -u | wc -l)
errors=$({ grep -E '(^|: )error:' "$out" || true; } | sort -u | wc -l)
if [ "$errors" -gt 0 ] || [ "$tidy_status" -ne 0 ]; then
  grep -E -A3 '(^|: )error:|^Error while processing' "$out" || cat "$out"
  echo "lint: clang-tidy: $errors error(s) (exit status $tidy_status)"
  status=1
fi
echo "lint: clang-tidy: $findings warning(s) over ${#sources[@]} sources"
exit $status
