#!/usr/bin/env bash
# The main job: build everything, then capture the bundled example project
# (a clean copy under build/example) and show what was captured.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default -j "${JOBS:-$(nproc)}"

work=build/example
rm -rf "$work" && mkdir -p "$work"
cp -r examples/. "$work/src"
build/bin/tolmarix-build --output "$work" -- make -C "$work/src" -j4
echo
echo "== $work/compile_commands.json"
cat "$work/compile_commands.json"
