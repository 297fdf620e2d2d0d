#!/usr/bin/env bash
# Builds the benchmark targets and runs every benchmark: the in-process hot
# paths (Google Benchmark), the whole-process spawn comparison at 0, 10, 1,000
# and 5,000 extra environment variables, the instruction and page-fault
# counts (when valgrind is installed), and the real-build comparison; then
# prints the ratios that the targets are stated in.
#   bench/run-all.sh [--build DIR] [--quick]
# DIR defaults to build (relative to the source tree). --quick: fewer execs
# and rounds, for a look rather than a figure to quote.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=build
quick=0
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --quick) quick=1; shift ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) echo "run-all.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
case $build in /*) ;; *) build=$src/$build ;; esac

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
targets="tolmarix-capture bench_spawn bench_start_ab bench_forwarder bench_noop_dynamic bench_noop_static bench_launch_noop tolmarix-build tolmarix-translate"
grep -q '^benchmark_DIR:PATH=/' "$build/CMakeCache.txt" && targets="$targets bench_hot_paths"
# shellcheck disable=SC2086
cmake --build "$build" -j4 --target $targets

if [ $quick = 1 ]; then
  spawn_args=(-n 300 --bear-n 20 --rounds 3); build_args=(--rounds 3); min_time=0.05
else
  spawn_args=(-n 2000 --bear-n 100 --rounds 5); build_args=(--rounds 7); min_time=0.3
fi
mkdir -p "$build/bench-work"
tsv=$build/bench-work/figures.tsv
: >"$tsv"

if [ -x "$build/bench/hot_paths_bench" ]; then
  echo "== in-process hot paths (Google Benchmark) =="
  "$build/bench/hot_paths_bench" --benchmark_min_time=$min_time
  echo
fi
"$src/bench/spawn_compare.py" --build "$build" "${spawn_args[@]}" --tsv "$tsv"
echo
if [ $quick = 1 ]; then start_args=(-n 300); else start_args=(-n 3000); fi
"$src/bench/start_compare.py" --build "$build" "${start_args[@]}"
echo
if command -v valgrind >/dev/null; then
  "$src/bench/instr_compare.py" --build "$build" --tsv "$tsv"
else
  echo "(valgrind not installed: no instruction counts)"
fi
"$src/bench/build_compare.py" --build "$build" "${build_args[@]}" --tsv "$tsv"
echo
"$src/bench/script_compiler_compare.py" --build "$build" --rounds 3 --tsv "$tsv"
echo
if [ $quick = 1 ]; then translation_args=(-n 200 --rounds 3); else translation_args=(-n 1000 --rounds 7); fi
"$src/bench/translation_compare.py" --build "$build" "${translation_args[@]}" --tsv "$tsv"
echo

echo "== summary: extra time per exec over bare, as a multiple of the forwarder's extra =="
echo "(median of the per-round ratios; target: lib-nomatch <= 1.2 at 10 variables, <= 1.5 at 5,000)"
for metric in wall cpu; do
  echo "-- $metric time --"
  awk -F'\t' -v m=$metric '$1 == m && ($4 == "lib-nomatch" || $4 == "lib-match" || $4 == "bear") {
    printf "%5s vars  %-13s %-12s %8s  (+%s us per exec)\n", $2, $3, $4, $8, $7 }' "$tsv"
done
echo "== summary: instructions per exec (start + spawning side), extra over bare, as a multiple of the forwarder's extra =="
awk -F'\t' '$1 == "instr" && $3 == "per exec Ir" && $4 == "lib-nomatch" {
  printf "%5s vars  %8s  (+%s instructions per exec)\n", $2, $7, $6 }' "$tsv"
echo "== summary: real build, wall time as a multiple of bare (target: tolmarix-build <= 1.03) =="
awk -F'\t' '$1 == "build" { printf "%-16s %s\n", $2, $4 }' "$tsv"
