#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# Builds the Debian packages from a clean clone of this repository's HEAD
# (libvelmor1, libvelmor-dev, libvelmor-doc, gir1.2-velmor-1.0,
# velmor-tools, velmor-standin), checks them with lintian (no error, no
# warning), and puts them into OUT_DIR (default ./debs).
#
# With --reproducible it builds them a second time, as reprotest varies a
# build: from a clone in another, differently named folder, under a clock
# 398 days ahead, in another time zone and with another umask. Every .deb
# must be byte for byte the first build's; the ones that differ are named
# and kept in OUT_DIR/unreproducible for diffoscope.
#
# With --check it then installs them with apt-get, finds the reference
# where the installed header says it is, builds the examples that
# libvelmor-doc installs with their Makefile against the installed -dev
# package through pkg-config, runs one_shot and `make check` (the GTest and
# pytest examples) under the installed velmor-test-bus (the stand-in on a
# private bus), runs velmorctl --version, and purges the packages again.
# It checks the first build's packages, so --reproducible --check costs
# one more build and nothing else.
#
#   scripts/build-debs.sh [--reproducible] [--check] [OUT_DIR]
set -euo pipefail
usage() {
  cat <<'USAGE'
usage: scripts/build-debs.sh [--reproducible] [--check] [OUT_DIR]
Builds the Debian packages from a clean clone of HEAD, checks them with
lintian and puts them into OUT_DIR (default: debs at the top of the tree).
  --reproducible  build them again in another folder at another time and
                  fail unless every .deb is byte for byte the same
  --check         install them, build and run the installed examples
                  against them, and purge them again
  -h, --help      print this and exit
USAGE
}
top=$(cd "$(dirname "$0")/.." && pwd)
check=false
reproducible=false
out=""
while [ $# -gt 0 ]; do
  case $1 in
    -h | --help) usage; exit 0 ;;
    --check) check=true ;;
    --reproducible) reproducible=true ;;
    -*) usage >&2; exit 2 ;;
    *)
      [ -z "$out" ] || { usage >&2; exit 2; }
      out=$1
      ;;
  esac
  shift
done
out=${out:-$top/debs}
mkdir -p "$out"
out=$(cd "$out" && pwd)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
need=(build-essential dpkg-dev debhelper lintian fakeroot git)
! $reproducible || need+=(faketime)
"$top/scripts/deps.sh" --packages "${need[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone -q "$top" "$work/libvelmor"
cd "$work/libvelmor"
$sudo apt-get build-dep -y -qq ./ > /dev/null
start=$SECONDS
dpkg-buildpackage -us -uc -b
echo "--- the packages built in $((SECONDS - start))s"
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

if $reproducible; then
  # Another folder name at another depth, so that a path length cannot
  # hide either; the clock, time zone and umask as reprotest varies them.
  second=$work/second-build/velmor-source
  rm -rf "$out/unreproducible"
  mkdir -p "$(dirname "$second")"
  git clone -q "$top" "$second"
  echo "--- the second build, in another folder, 398 days later, in UTC+14, with umask 002"
  start=$SECONDS
  (cd "$second" && umask 0002 && TZ=Etc/GMT-14 faketime -f +398d \
    sh -c 'echo "the clock of the second build: $(date)"; exec dpkg-buildpackage -us -uc -b') \
    > "$work/second-build.log" 2>&1 || {
    tail -n 50 "$work/second-build.log" >&2
    echo "build-debs: the second build failed" >&2
    exit 1
  }
  head -n 1 "$work/second-build.log"
  echo "--- the second build took $((SECONDS - start))s"
  differ=()
  for deb in "$work"/*.deb "$(dirname "$second")"/*.deb; do
    name=$(basename "$deb")
    cmp -s "$work/$name" "$(dirname "$second")/$name" || differ+=("$name")
  done
  if [ ${#differ[@]} -ne 0 ]; then
    mkdir -p "$out/unreproducible"
    printf '%s\n' "${differ[@]}" | sort -u | while IFS= read -r name; do
      echo "build-debs: not reproducible: $name" >&2
      cp "$(dirname "$second")/$name" "$out/unreproducible/" 2>/dev/null || true
    done
    echo "build-debs: the second build's packages are in $out/unreproducible" >&2
    exit 1
  fi
  echo "--- reproducible: all $(ls "$work"/*.deb | wc -l) .debs of both builds are byte for byte the same"
fi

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

# The examples that libvelmor-doc installs, built with their Makefile
# against libvelmor-dev and run under the installed velmor-test-bus.
cp -r /usr/share/doc/libvelmor-doc/examples "$work/examples"
make -s -C "$work/examples" CFLAGS="-O2 -Wall -Wextra -Werror -pedantic"
(cd "$work/examples" && velmor-test-bus ./one_shot)
# The Python of the packages (python3-gi, the typelib), whatever python3
# comes first in PATH.
PYTHONDONTWRITEBYTECODE=1 make -s -C "$work/examples" PYTHON=/usr/bin/python3 check
echo "--- the installed packages: the installed examples built with their Makefile, one_shot and make check ran under velmor-test-bus"
