#!/usr/bin/env bash
# Installs the Debian packages that a command of this repository needs and
# that are missing; nothing else is downloaded.
#   scripts/setup.sh main   the main job: the library, the translator, the driver
#   scripts/setup.sh test   every test as well
#   scripts/setup.sh package   the Debian package (scripts/build-deb.sh)
# SETUP_APT_GET names the installer (default apt-get): the fresh-machine test
# passes one that records what it is asked for.
set -euo pipefail
what=${1:-test}

main_packages=(cmake make g++ nlohmann-json3-dev libcli11-dev)
test_packages=(build-essential ninja-build clang libgtest-dev libgmock-dev libbenchmark-dev
               ksh strace binutils-source default-jdk-headless bear clang-tidy clangd ccache
               file libclang-rt-14-dev python3 git procps util-linux bsdutils
               lintian bash-completion man-db)
# The Debian package's build (its Build-Depends beyond the main job's).
package_packages=(dpkg-dev debhelper help2man)
case "$what" in
  main) wanted=("${main_packages[@]}") ;;
  test) wanted=("${main_packages[@]}" "${package_packages[@]}" "${test_packages[@]}") ;;
  package) wanted=("${main_packages[@]}" "${package_packages[@]}") ;;
  *) echo "usage: scripts/setup.sh main|test|package" >&2; exit 2 ;;
esac

# The example the main job captures compiles a Java class: any JDK will do.
command -v javac >/dev/null || wanted+=(default-jdk-headless)

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

apt_get=${SETUP_APT_GET:-apt-get}
echo "setup: installing ${missing[*]}" >&2
if [ "$(id -u)" -ne 0 ] && [ -z "${SETUP_APT_GET:-}" ]; then
  echo "setup: these Debian packages are missing; as root run: apt-get install ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"$apt_get" update -qq || true
"$apt_get" install -y -qq "${missing[@]}"
