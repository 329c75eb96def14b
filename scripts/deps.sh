#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the Debian packages (12 or 13) that building, testing and the demo
# need. Uses sudo when not run as root; installs only what is missing.
set -euo pipefail

usage() {
  cat <<'USAGE'
Usage: scripts/deps.sh [--bench]          the packages for building, testing
                                          and the demo (--bench: and the
                                          benchmarks' own)
       scripts/deps.sh --packages PKG...  only PKG...; a PKG:ARCH adds the
                                          foreign architecture ARCH first
       scripts/deps.sh --help             this text
USAGE
}

# The release decides a few names: the sanitizers' runtime goes with the
# clang that the release's own `clang` pulls in, and from Debian 13 on GLib's
# GIR files come in a package of their own.
version_id=
[ -r /etc/os-release ] && version_id=$(. /etc/os-release && echo "${VERSION_ID:-}")
case $version_id in
12) release_packages=(libclang-rt-14-dev) ;;
13) release_packages=(libclang-rt-19-dev gir1.2-glib-2.0-dev) ;;
*) release_packages=(libclang-rt-dev) ;; # the default clang's, whatever its number
esac

packages=(
  build-essential cmake ninja-build pkg-config git
  libglib2.0-dev libglib2.0-bin
  libgtest-dev libgmock-dev libbenchmark-dev
  dbus-daemon dbus-bin systemd dbus-broker
  libjson-glib-dev libcrypt-dev
  valgrind clang "${release_packages[@]}"
  abigail-tools libdbus-1-dev
  scdoc groff-base man-db bash-completion
  gobject-introspection libgirepository1.0-dev gir1.2-glib-2.0 gi-docgen valac python3-gi
  python3-pytest
)
case "${1:-}" in
"") ;;
--bench)
  [ $# -eq 1 ] || { usage >&2; exit 2; }
  packages+=(libsystemd-dev gnuplot-nox)
  ;;
--packages)
  shift
  packages=("$@")
  ;;
-h | --help)
  usage
  exit 0
  ;;
*)
  echo "scripts/deps.sh: unknown option: $1" >&2
  usage >&2
  exit 2
  ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
for p in "${missing[@]}"; do
  case $p in
  *:*)
    arch=${p##*:}
    dpkg --print-foreign-architectures | grep -qx "$arch" || $sudo dpkg --add-architecture "$arch"
    ;;
  esac
done
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
