#!/usr/bin/env bash
# The Debian package as a user gets it: built from the tree by the one
# command, clean for lintian, installed with dpkg -i; the installed driver
# captures the example the package ships, the library is off the loader's
# path and keeps its promises, the manual page renders and bash loads the
# completion; purged, nothing of it is left.
#   package_test.sh SOURCE_DIR
set -euo pipefail
src=$(realpath "${1:?usage: package_test.sh SOURCE_DIR}")
skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
for tool in dpkg dpkg-buildpackage dh help2man lintian man; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh test installs it)"
done
pkg=tolmarix-capture
private=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/tolmarix
work=$(mktemp -d)
installed=0
cleanup() {
  [ $installed = 1 ] && dpkg --purge "$pkg" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The version the build gives the programs is the package's.
cmake_version=$(sed -n 's/^project([^)]* VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
deb_version=$(cd "$src" && dpkg-parsechangelog -S Version)
[ "$cmake_version" = "$deb_version" ] || fail "CMakeLists.txt says $cmake_version, debian/changelog $deb_version"

JOBS=${JOBS:-4} "$src/scripts/build-deb.sh" "$work/out" >"$work/build.out" 2>&1 || { cat "$work/build.out"; fail "the package build"; }
deb=$(ls "$work"/out/${pkg}_*_amd64.deb)
lintian --fail-on error --display-info "$deb" >"$work/lintian.out" 2>&1 || { cat "$work/lintian.out"; fail "lintian"; }

# Its own files only: the programs, the private directory, the page, the
# completion, the documents.
outside=$(dpkg-deb -c "$deb" | awk '{print substr($6, 2)}' | grep -v '/$' | grep -v -x -E \
  "/usr/bin/tolmarix-build|$private/(libtolmarix-capture\.so|tolmarix-translate)|/usr/share/man/man1/tolmarix-build\.1\.gz|/usr/share/bash-completion/completions/tolmarix-build|/usr/share/lintian/overrides/$pkg|/usr/share/doc/$pkg/.*" || true)
[ -z "$outside" ] || fail "files of the package outside its places: $outside"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] || fail "Depends is '$depends', expected libc6 alone, from the binaries"

# One package test at a time on this machine, and never over a user's install.
exec 9>/tmp/tolmarix-package-test.lock
flock 9
if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed'; then skip "$pkg is installed here already"; fi
installed=1
# A slim image's dpkg leaves out manual pages and documents: not this
# package's, which the checks below read.
dpkg -i --path-include="/usr/share/man/man1/tolmarix-build.1.gz" --path-include="/usr/share/doc/$pkg/*" "$deb" \
  >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fail "dpkg -i"; }
files=$(dpkg -L "$pkg")

[ "$(command -v tolmarix-build)" = /usr/bin/tolmarix-build ] || fail "tolmarix-build is not /usr/bin/tolmarix-build"
! ldconfig -p | grep -q tolmarix || fail "the library is on the loader's path"
"$src/tests/artifact/check_library.sh" "$private/libtolmarix-capture.so" || fail "the installed library"

# The example from the package, captured with the installed driver.
cp -r "/usr/share/doc/$pkg/examples" "$work/example"
(cd "$work" && env -u LD_PRELOAD /usr/bin/tolmarix-build -o example -- make -C example >"$work/capture.out" 2>&1) ||
  { cat "$work/capture.out"; fail "the capture of the example"; }
db=$work/example/compile_commands.json
for source in main.c util.c shapes.c report.cpp; do
  grep -q "\"file\": \"$work/example/src/$source\"" "$db" || { cat "$db"; fail "no entry for $source"; }
done
grep -q "COMPILING: $private/tolmarix-translate " "$work"/example/.tolmarix/run-*/build.log ||
  fail "the compiles were not translated by the installed translator"

# The page, by path and by name; the completion, loaded as bash loads it.
man_text=$(MANWIDTH=100 man -l "/usr/share/man/man1/tolmarix-build.1.gz" 2>&1 | col -b)
if ! grep -q '^EXAMPLES' <<<"$man_text" || ! grep -q -- '--from' <<<"$man_text"; then echo "$man_text"; fail "man -l"; fi
[ "$(man -w tolmarix-build)" = /usr/share/man/man1/tolmarix-build.1.gz ] || fail "man does not find tolmarix-build(1)"
completion=$(bash -c 'source /usr/share/bash-completion/bash_completion
  _completion_loader tolmarix-build; complete -p tolmarix-build' 2>&1)
[[ $completion == *"-F _tolmarix_build tolmarix-build"* ]] || fail "bash does not load the completion: $completion"

# Purged, every file of it is gone, with its private directory.
installed=0
dpkg --purge "$pkg" >"$work/purge.out" 2>&1 || { cat "$work/purge.out"; fail "dpkg --purge"; }
status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
[[ -z $status || $status == *" not-installed" ]] || fail "dpkg still has $pkg: $status"
left=$(while read -r f; do if [ -f "$f" ] || [ -L "$f" ]; then echo "$f"; fi; done <<<"$files")
[ -z "$left" ] || fail "left after the purge: $left"
for d in "$private" "/usr/share/doc/$pkg"; do [ ! -e "$d" ] || fail "left after the purge: $d"; done
echo "package checks passed"
