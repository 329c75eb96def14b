#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the Debian 12 packages that building, testing and the demo need.
# Uses sudo when not run as root; installs only what is missing.
#
#   scripts/deps.sh [--bench]          those packages (--bench: and the
#                                      benchmarks' own)
#   scripts/deps.sh --packages PKG...  only PKG...; a PKG:ARCH adds the
#                                      foreign architecture ARCH first
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libglib2.0-dev libglib2.0-bin
  libgtest-dev libgmock-dev libbenchmark-dev
  dbus-daemon dbus-bin systemd dbus-broker
  libjson-glib-dev libcrypt-dev
  valgrind clang libclang-rt-14-dev
  abigail-tools libdbus-1-dev
  scdoc groff-base bash-completion
  gobject-introspection libgirepository1.0-dev gir1.2-glib-2.0 gi-docgen valac python3-gi
  python3-pytest
)
case "${1:-}" in
--bench) packages+=(libsystemd-dev gnuplot-nox) ;;
--packages)
  shift
  packages=("$@")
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
