#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# Builds the Debian packages from a clean clone of this repository's HEAD
# (libvelmor1, libvelmor-dev, libvelmor-doc, gir1.2-velmor-1.0,
# velmor-tools, velmor-standin), checks them with lintian (no error, no
# warning), and puts them into OUT_DIR (default ./debs).
#
# With --check it then installs them with apt-get, finds the reference
# where the installed header says it is, builds the C99 example
# examples/one_shot.c against the installed -dev package through
# pkg-config, runs it under the installed velmor-test-bus (the stand-in on a
# private bus), runs velmorctl --version, and purges the packages again.
#
#   scripts/build-debs.sh [--check] [OUT_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
check=false
if [ "${1:-}" = "--check" ]; then
  check=true
  shift
fi
out=${1:-$top/debs}
mkdir -p "$out"
out=$(cd "$out" && pwd)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
need=(build-essential dpkg-dev debhelper lintian fakeroot git)
"$top/scripts/deps.sh" --packages "${need[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone -q "$top" "$work/libvelmor"
cd "$work/libvelmor"
$sudo apt-get build-dep -y -qq ./ > /dev/null
dpkg-buildpackage -us -uc -b
cd "$work"
changes=$(ls "$work"/libvelmor_*.changes)
echo "--- lintian"
lintian --fail-on error,warning --display-info --show-overrides "$changes"
echo "--- lintian: no error, no warning"
cp "$work"/*.deb "$out"/
for deb in "$out"/*.deb; do
  echo "--- $(basename "$deb")"
  dpkg -c "$deb" | awk '{ print $6 ($7 != "" ? " " $7 " " $8 : "") }'
done

$check || exit 0

echo "--- installing the packages"
debs=("$out"/libvelmor1_*.deb "$out"/libvelmor-dev_*.deb "$out"/libvelmor-doc_*.deb
  "$out"/gir1.2-velmor-1.0_*.deb "$out"/velmor-tools_*.deb "$out"/velmor-standin_*.deb)
$sudo apt-get install -y -qq --no-install-recommends "${debs[@]}" > /dev/null
# The service first: it ends by itself once its bus is gone, and a kill of a
# process that has already ended must not fail the script under set -e.
cleanup() {
  [ -n "${service_pid:-}" ] && kill "$service_pid" 2>/dev/null || true
  [ -n "${bus_pid:-}" ] && kill "$bus_pid" 2>/dev/null || true
  $sudo apt-get purge -y -qq libvelmor1 libvelmor-dev libvelmor-doc gir1.2-velmor-1.0 \
    velmor-tools velmor-standin > /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

velmorctl --version

# The reference where velmor_generated.h says it is installed.
docs=/usr/$(sed -n 's/.*(installed in \(share\/doc\/[^ ,)]*\).*/\1/p' \
  /usr/include/velmor/velmor_generated.h)
for page in index.html "$(basename "$docs").devhelp2" func.reboot.html; do
  [ -f "$docs/$page" ] || { echo "build-debs: no $page in $docs" >&2; exit 1; }
done
echo "--- the reference is in $docs, as the installed header says"

cc -std=c99 -Wall -Wextra -Werror -pedantic "$top/examples/one_shot.c" \
  $(pkg-config --cflags --libs libvelmor) -o "$work/one_shot"
velmor-test-bus "$work/one_shot"
echo "--- the installed packages: the example built with pkg-config ran under velmor-test-bus"
