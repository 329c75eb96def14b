#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# Builds the Debian packages from a clean clone of this repository's HEAD
# (libvelmor1, libvelmor-dev, gir1.2-velmor-1.0, velmor-tools,
# velmor-standin), checks them with lintian (no error, no warning), and puts
# them into OUT_DIR (default ./debs).
#
# With --check it then installs them with apt-get, builds the C99 example
# examples/one_shot.c against the installed -dev package through
# pkg-config, runs it against the installed stand-in on a private bus, runs
# velmorctl --version, and purges the packages again.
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
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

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
debs=("$out"/libvelmor1_*.deb "$out"/libvelmor-dev_*.deb "$out"/gir1.2-velmor-1.0_*.deb
  "$out"/velmor-tools_*.deb "$out"/velmor-standin_*.deb)
$sudo apt-get install -y -qq --no-install-recommends "${debs[@]}" > /dev/null
# The service first: it ends by itself once its bus is gone, and a kill of a
# process that has already ended must not fail the script under set -e.
cleanup() {
  [ -n "${service_pid:-}" ] && kill "$service_pid" 2>/dev/null || true
  [ -n "${bus_pid:-}" ] && kill "$bus_pid" 2>/dev/null || true
  $sudo apt-get purge -y -qq libvelmor1 libvelmor-dev gir1.2-velmor-1.0 velmor-tools \
    velmor-standin > /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

velmorctl --version
cc -std=c99 -Wall -Wextra -Werror -pedantic "$top/examples/one_shot.c" \
  $(pkg-config --cflags --libs libvelmor) -o "$work/one_shot"

# A private bus with the test suite's configuration, given as the system bus.
exec {address_fd}< <(dbus-daemon --config-file="$top/tests/bus/test-bus.conf" --nofork \
  --print-address=1 --print-pid=1)
read -r address <&"$address_fd"
read -r bus_pid <&"$address_fd"
export DBUS_SYSTEM_BUS_ADDRESS=$address
/usr/sbin/velmor-service --address "$address" --state /usr/share/velmor/sample-state.ini &
service_pid=$!
for _ in $(seq 50); do
  velmorctl --address "$address" check-user root > /dev/null 2>&1 && break
  sleep 0.1
done
"$work/one_shot"
echo "--- the installed packages: the example built with pkg-config ran against the installed stand-in"
