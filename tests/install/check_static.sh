#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# Builds the library alone as libvelmor.a (BUILD_SHARED_LIBS=OFF), installs
# it into a scratch prefix, and links a C host program with the C compiler:
# the link itself proves that nothing of the C++ runtime is needed. The
# program then runs, and needs neither libvelmor.so nor libstdc++.
# Usage: check_static.sh SOURCE_DIR C_COMPILER CXX_COMPILER [PKG_CONFIG [TOOLCHAIN_FILE [C_FLAGS [SYSROOT]]]]
# (a cross build passes its target's pkg-config and its toolchain file; C_FLAGS
# are the build's own, which the consumer needs too; a build against a sysroot
# passes it, and the library and the program are built against it, the
# install staged as /opt/velmor of a root beside it: sysroot_stage.sh).
set -euo pipefail
src=$1
cc=$2
cxx=$3
pkg_config=${4:-pkg-config}
toolchain=()
[ -n "${5:-}" ] && toolchain=(--toolchain "$5")
read -r -a cflags <<< "${6:-}"
sysroot=${7:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake_root=()
if [ -n "$sysroot" ]; then
  cmake_root=(-DCMAKE_SYSROOT="$sysroot" -DVELMOR_SYSROOT="$sysroot")
fi

cmake -S "$src" -B "$work/build" -G Ninja ${toolchain[@]+"${toolchain[@]}"} ${cmake_root[@]+"${cmake_root[@]}"} \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DBUILD_SHARED_LIBS=OFF \
  -DVELMOR_BUILD_TESTS=OFF -DVELMOR_BUILD_TOOLS=OFF -DVELMOR_BUILD_BENCHMARKS=OFF \
  -DVELMOR_BUILD_EXAMPLES=OFF -DVELMOR_BUILD_INTROSPECTION=OFF -DVELMOR_BUILD_DOCS=OFF > /dev/null
cmake --build "$work/build" --target velmor > /dev/null
if [ -n "$sysroot" ]; then
  . "$here/sysroot_stage.sh"
  sysroot_stage "$sysroot" "$work"
  DESTDIR=$stage_destdir cmake --install "$work/build" --component Development \
    --prefix "$stage_prefix" > /dev/null
  pc=$(find "$stage_destdir" -name libvelmor.pc)
else
  cmake --install "$work/build" --component Development --prefix "$work/prefix" > /dev/null
  pc=$(find "$work/prefix" -name libvelmor.pc)
fi
[ -f "$(dirname "$(dirname "$pc")")/libvelmor.a" ] || { echo "no libvelmor.a installed" >&2; exit 1; }
export PKG_CONFIG_PATH=$(dirname "$pc")
"$cc" ${cflags[@]+"${cflags[@]}"} -std=c99 -Wall -Wextra -Werror "$here/consumer.c" \
  $("$pkg_config" --cflags --libs libvelmor) -o "$work/consumer"
"$work/consumer"
if LC_ALL=C readelf -d "$work/consumer" | grep -E 'NEEDED.*(libvelmor|libstdc\+\+)'; then
  echo "the statically linked program still needs the libraries above" >&2
  exit 1
fi
echo "libvelmor.a: a C program links it with $cc and runs"
