#!/usr/bin/env bash
# The main job: install what is missing, build the library, the translator
# and the driver (not the tests), then capture the bundled example project
# (a clean copy under build/example) and show what was captured.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh main
# A first configure leaves the tests out (their packages may be missing); a
# build directory configured before keeps its choice.
if [ -f build/CMakeCache.txt ]; then
  cmake --preset default >/dev/null
else
  cmake --preset default -DTOLMARIX_BUILD_TESTS=OFF >/dev/null
fi
cmake --build --preset default -j "${JOBS:-$(nproc)}" --target tolmarix-capture tolmarix-translate tolmarix-build

work=build/example
rm -rf "$work" && mkdir -p "$work"
cp -r examples/. "$work/src"
build/bin/tolmarix-build --output "$work" -- make -C "$work/src" -j4
echo
echo "== $work/compile_commands.json"
cat "$work/compile_commands.json"
