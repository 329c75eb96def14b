#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs a build into a scratch prefix and builds a C host program against
# it twice, through pkg-config and through find_package, then runs both.
# Then it builds the installed examples with their Makefile, as a reader of
# the reference would, and in a native build runs their tests with
# `make check` under the installed velmor-test-bus (when the stand-in, the
# typelib and PYTHON with PyGObject and pytest are there).
# Usage: check_install.sh BUILD_DIR C_COMPILER [PKG_CONFIG [TOOLCHAIN_FILE [C_FLAGS [SYSROOT [PYTHON]]]]]
# (a cross build passes its target's pkg-config and its toolchain file; C_FLAGS
# are the build's own, -D_TIME_BITS=64 and the like, which a consumer needs too;
# a build against a sysroot passes it, and the consumers are built against it,
# the install staged as /opt/velmor of a root beside it: sysroot_stage.sh).
set -euo pipefail
build=$1
cc=$2
pkg_config=${3:-pkg-config}
toolchain=()
[ -n "${4:-}" ] && toolchain=(--toolchain "$4")
read -r -a cflags <<< "${5:-}"
sysroot=${6:-}
python=${7:-}
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

# Where the consumers look: the scratch prefix itself, or /opt/velmor in a
# root of the sysroot's packages (stage_root, paths given inside it).
cmake_root=()
stage_root=""
if [ -n "$sysroot" ]; then
  . "$here/sysroot_stage.sh"
  sysroot_stage "$sysroot" "$prefix"
  DESTDIR=$stage_destdir cmake --install "$build" --prefix "$stage_prefix" > /dev/null
  # The staged install is one more root to find packages in.
  cmake_root=(-DCMAKE_SYSROOT="$sysroot" -DVELMOR_SYSROOT="$sysroot" -DCMAKE_FIND_ROOT_PATH="$stage_destdir")
  find_prefix=$stage_prefix
  pc=$(find "$stage_destdir" -name libvelmor.pc)
else
  cmake --install "$build" --prefix "$prefix" > /dev/null
  find_prefix=$prefix
  pc=$(find "$prefix" -name libvelmor.pc)
fi
libdir=$(dirname "$(dirname "$pc")")

# pkg-config, with the .pc file found where it was installed.
export PKG_CONFIG_PATH=$(dirname "$pc")
"$cc" ${cflags[@]+"${cflags[@]}"} -std=gnu99 -Wall -Wextra -Werror "$here/consumer.c" \
  $("$pkg_config" --cflags --libs libvelmor) -o "$prefix/consumer-pc"
LD_LIBRARY_PATH=$libdir "$prefix/consumer-pc"

# What the .pc file tells besides the flags.
fail() {
  echo "check_install: $*" >&2
  exit 1
}
# pkgconf puts PKG_CONFIG_SYSROOT_DIR in front of every variable that
# starts with a slash, the object path too: the values are read as on the
# target.
variable() {
  local value
  value=$("$pkg_config" --variable="$1" libvelmor)
  echo "${value#"$stage_root"}"
}
service_name=$(variable service_name)
object_path=$(variable object_path)
interfaces_dir=$(variable interfaces_dir)
[ "$object_path" = "/$(echo "$service_name" | tr . /)" ] || fail "object_path $object_path"
[ -f "$stage_root$interfaces_dir/$service_name.xml" ] || fail "no $service_name.xml in $interfaces_dir"
"$pkg_config" --print-requires libvelmor | grep -qx 'gio-2.0 >= [0-9.]*' \
  || fail "Requires without a GLib version: $("$pkg_config" --print-requires libvelmor)"

# The CMake package, with its namespaced target; once more for a consumer
# with GIO_* variables of its own.
for mode in "" own_gio; do
  cmake -S "$here" -B "$prefix/cmake-build$mode" -G Ninja ${toolchain[@]+"${toolchain[@]}"} -DCMAKE_C_COMPILER="$cc" \
    ${cmake_root[@]+"${cmake_root[@]}"} -DCMAKE_PREFIX_PATH="$find_prefix" -DCONSUMER_MODE="$mode" > /dev/null
  cmake --build "$prefix/cmake-build$mode" > /dev/null
  LD_LIBRARY_PATH=$libdir "$prefix/cmake-build$mode/consumer"
done

# The installed examples, copied out as the Makefile's comment asks, built
# with the build's own flags (a 64-bit time_t, a sysroot) as a consumer
# must, and warning-free.
examples=$(find "$prefix" -path '*/share/doc/libvelmor-doc/examples' -type d)
[ -n "$examples" ] || fail "the examples are not installed"
cp -r "$examples" "$prefix/examples"
make -s -C "$prefix/examples" CC="$cc" PKG_CONFIG="$pkg_config" \
  CFLAGS="-O2 -Wall -Wextra -Werror ${cflags[*]+"${cflags[*]}"}"
test_bus=$prefix/bin/velmor-test-bus
typelib=$(find "$prefix" -name Velmor-1.0.typelib -path '*girepository-1.0*' | head -n 1)
if [ -z "${4:-}" ] && [ -z "$sysroot" ] && [ -x "$test_bus" ] && [ -n "$typelib" ] \
  && [ -n "$python" ] && "$python" -c 'import gi, pytest' 2> /dev/null; then
  PATH=$prefix/bin:$PATH LD_LIBRARY_PATH=$libdir GI_TYPELIB_PATH=$(dirname "$typelib") \
    PYTHONDONTWRITEBYTECODE=1 make -s -C "$prefix/examples" PYTHON="$python" \
    PKG_CONFIG="$pkg_config" check > "$prefix/check.log" 2>&1 \
    || { cat "$prefix/check.log" >&2; fail "make check of the installed examples failed"; }
  grep -Eq '(^| )3 passed' "$prefix/check.log" || { cat "$prefix/check.log" >&2; fail "pytest ran no test"; }
  echo "installed examples: built with their Makefile, make check passed"
else
  echo "installed examples: built with their Makefile (make check needs a native build with the stand-in, the typelib and pytest)"
fi

# A QUIET lookup where pkg-config finds no GLib: not found, no abort.
mkdir "$prefix/no-pc"
PKG_CONFIG_LIBDIR=$prefix/no-pc PKG_CONFIG_PATH= \
  cmake -S "$here" -B "$prefix/cmake-build-quiet" -G Ninja ${toolchain[@]+"${toolchain[@]}"} -DCMAKE_C_COMPILER="$cc" \
  ${cmake_root[@]+"${cmake_root[@]}"} -DCMAKE_PREFIX_PATH="$find_prefix" -DCONSUMER_MODE=quiet_without_glib > /dev/null
echo "installed tree: pkg-config and find_package consumers build and run"
