#!/usr/bin/env bash
# The README's commands on a fresh machine: a clean clone of the repository
# with nlohmann-json3-dev and libcli11-dev gone. They are hidden in a private
# mount namespace (their directories under empty ones, dpkg's status file
# without them); the installer handed to the setup script records what it is
# asked for and then lifts the hiding, as the real install would bring the
# files. Then the main job runs as the README gives it.
#   fresh_machine_test.sh SOURCE_DIR
set -euo pipefail
if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" -eq 0 ] || { echo "skipped: a private mount namespace needs root"; exit 77; }
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  git clone -q "$1" "$work/clone"
  exec unshare --mount --propagation private bash "$0" --inside "$work"
fi
work=$2
hidden=(/usr/include/nlohmann /usr/include/CLI /usr/share/cmake/nlohmann_json /usr/share/cmake/CLI11)
mkdir "$work/empty"
for d in "${hidden[@]}"; do mount --bind "$work/empty" "$d"; done
awk -v RS= -v ORS='\n\n' '!/^Package: (nlohmann-json3-dev|libcli11-dev)\n/' /var/lib/dpkg/status >"$work/status"
mount --bind "$work/status" /var/lib/dpkg/status
[ ! -e /usr/include/nlohmann/json.hpp ] && [ ! -e /usr/include/CLI/CLI.hpp ]
! dpkg-query -W nlohmann-json3-dev >/dev/null 2>&1

cat >"$work/apt-get" <<INSTALLER
#!/bin/sh
echo "\$*" >>"$work/apt.log"
[ "\$1" = install ] || exit 0
for d in ${hidden[*]} /var/lib/dpkg/status; do umount "\$d"; done
INSTALLER
chmod +x "$work/apt-get"

cd "$work/clone"
export SETUP_APT_GET=$work/apt-get JOBS=${JOBS:-2}
scripts/main-job.sh >"$work/main.out" 2>&1 || { cat "$work/main.out"; exit 1; }
grep -q -- "install -y -qq .*nlohmann-json3-dev libcli11-dev" "$work/apt.log" || { cat "$work/apt.log"; exit 1; }
grep -q '"file": ".*/main.c"' "$work/main.out" || { cat "$work/main.out"; exit 1; }
[ -x build/bin/tolmarix-build ] && [ -x build/bin/tolmarix-translate ] && [ -f build/lib/libtolmarix-capture.so ]
if ls build/bin | grep -q '^e2e_\|^unit_'; then echo "the main job built tests"; exit 1; fi

# The test command's setup asks for the same packages when they are missing.
for d in "${hidden[@]}"; do mount --bind "$work/empty" "$d"; done
mount --bind "$work/status" /var/lib/dpkg/status
: >"$work/apt.log"
scripts/setup.sh test >/dev/null 2>&1
grep -q -- "nlohmann-json3-dev libcli11-dev" "$work/apt.log" || { cat "$work/apt.log"; exit 1; }
cmake --preset default -DTOLMARIX_BUILD_TESTS=ON >/dev/null
echo "fresh machine: main job and test setup pass"
