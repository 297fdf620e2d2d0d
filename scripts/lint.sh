#!/usr/bin/env bash
# Format and static checks over the library and the tools, as the test
# command runs them: a clang-format difference fails; clang-tidy's findings
# are printed as warnings for the reader (it needs build/compile_commands.json).
#   scripts/lint.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mapfile -t files < <(git ls-files 'capture/*.cpp' 'capture/*.h' 'tools/*.cpp' 'tools/*.h')

status=0
if ! clang-format --dry-run -Werror "${files[@]}"; then
  echo "lint: clang-format finds differences (run: clang-format -i on the files above)"
  status=1
fi

if command -v clang-tidy >/dev/null && [ -f "$build/compile_commands.json" ]; then
  mapfile -t sources < <(printf '%s\n' "${files[@]}" | grep '\.cpp$')
  out=$(printf '%s\n' "${sources[@]}" | xargs -P "${JOBS:-$(nproc)}" -n 4 clang-tidy -p "$build" --quiet 2>/dev/null || true)
  findings=$(printf '%s\n' "$out" | grep -c ': warning:' || true)
  printf '%s\n' "$out" | grep -A3 ': warning:' || true
  echo "lint: clang-tidy: $findings warning(s)"
else
  echo "lint: clang-tidy skipped (not installed, or no $build/compile_commands.json)"
fi
[ $status -eq 0 ] && echo "lint: format clean"
exit $status
