#!/usr/bin/env bash
# Installs a build into a scratch prefix and builds a C host program against
# it twice, through pkg-config and through find_package, then runs both.
# Usage: check_install.sh BUILD_DIR C_COMPILER
set -euo pipefail
build=$1
cc=$2
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" > /dev/null
pc=$(find "$prefix" -name libvelmor.pc)
libdir=$(dirname "$(dirname "$pc")")

# pkg-config, with the .pc file found where it was installed.
export PKG_CONFIG_PATH=$(dirname "$pc")
"$cc" -std=gnu99 -Wall -Wextra -Werror "$here/consumer.c" \
  $(pkg-config --cflags --libs libvelmor) -o "$prefix/consumer-pc"
LD_LIBRARY_PATH=$libdir "$prefix/consumer-pc"

# The CMake package, with its namespaced target.
cmake -S "$here" -B "$prefix/cmake-build" -G Ninja -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
cmake --build "$prefix/cmake-build" > /dev/null
LD_LIBRARY_PATH=$libdir "$prefix/cmake-build/consumer"
echo "installed tree: pkg-config and find_package consumers build and run"
