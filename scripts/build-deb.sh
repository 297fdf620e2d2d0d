#!/usr/bin/env bash
# Builds the Debian package from this tree: installs what is missing, copies
# the tree (its files under version control and new ones, no build output)
# to a scratch directory, runs dpkg-buildpackage there and puts the package
# into OUT_DIR (default build-deb/). Then lintian checks it when installed.
#   scripts/build-deb.sh [OUT_DIR]
# dpkg-buildpackage writes beside the source directory and into debian/;
# the copy keeps both out of the tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-deb}
"$root/scripts/setup.sh" package

work=$(mktemp -d "${TMPDIR:-/tmp}/tolmarix-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
src=$work/tolmarix-capture
mkdir "$src"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Tracked files deleted in the work tree are skipped.
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
    tar --null --files-from=- --ignore-failed-read -cf - 2>/dev/null) | tar -xf - -C "$src"
else
  (cd "$root" && tar --exclude-vcs --exclude=./build --exclude='./build-*' --exclude=./debian/tolmarix-capture \
    --exclude=./debian/.debhelper --exclude='./obj-*' -cf - .) | tar -xf - -C "$src"
fi

(cd "$src" && DEB_BUILD_OPTIONS="parallel=${JOBS:-$(nproc)} ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b)

mkdir -p "$out"
deb=$(cd "$work" && ls tolmarix-capture_*.deb)
for f in "$work"/*.deb "$work"/*.ddeb "$work"/*.buildinfo "$work"/*.changes; do
  [ -e "$f" ] && mv -f "$f" "$out/"
done
if command -v lintian >/dev/null; then
  lintian --fail-on error --display-info "$out/$deb"
fi
echo "package: $out/$deb"
