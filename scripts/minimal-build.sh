#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# Runs the README's minimal build command (configure, build, install) as on
# a machine with only a C/C++ compiler, CMake, Ninja, pkg-config and
# libglib2.0-dev: every other
# package that an optional part uses is made invisible to the configure
# (CMake packages through CMAKE_DISABLE_FIND_PACKAGE_*, pkg-config modules
# through a pkg-config that does not know them, programs by searching only a
# folder that holds the few the build needs). Prints the configure summary
# and what was installed.
#
#   [CC=... CXX=...] scripts/minimal-build.sh BUILD_DIR
set -euo pipefail
usage() {
  echo "usage: scripts/minimal-build.sh BUILD_DIR"
  echo "Runs the README's minimal build with only the compilers, CMake, Ninja, pkg-config and GLib."
}
. "$(dirname "$0")/options.sh"
no_options "$@"
[ $# -eq 1 ] || { usage >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "$1")
rm -rf "$build/bin" "$build/b-on" "$build/root"
mkdir -p "$build/bin"

# The programs a minimal machine has besides the compilers: the binutils
# that CMake looks for, Ninja, and pkg-config, which here knows no module of
# an optional part.
for tool in ar ranlib nm objdump objcopy readelf strip ld addr2line ninja; do
  path=$(command -v "$tool") && ln -s "$path" "$build/bin/$tool"
done
real_pkg_config=$(command -v pkg-config)
cat > "$build/bin/pkg-config" <<WRAPPER
#!/bin/sh
for arg in "\$@"; do
  case "\${arg%%[<>=]*}" in
    json-glib-1.0 | libxcrypt | bash-completion | dbus-1 | systemd | libsystemd | \\
      gobject-introspection-1.0) exit 1 ;;
  esac
done
exec $real_pkg_config "\$@"
WRAPPER
chmod +x "$build/bin/pkg-config"

cmake_path=$(command -v cmake)
# CC and CXX name other compilers, as for any build (CI: the oldest it
# supports).
cc=$(command -v "${CC:-cc}")
cxx=$(command -v "${CXX:-c++}")
# What hides the rest from CMake, given as the toolchain file that CMake
# reads from the environment, so that the README's own command runs as a
# reader types it.
cat > "$build/minimal.cmake" <<TOOLCHAIN
set(CMAKE_C_COMPILER "$cc")
set(CMAKE_CXX_COMPILER "$cxx")
set(CMAKE_MAKE_PROGRAM "$build/bin/ninja" CACHE FILEPATH "")
set(PKG_CONFIG_EXECUTABLE "$build/bin/pkg-config" CACHE FILEPATH "")
set(CMAKE_IGNORE_PATH /usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin)
set(CMAKE_DISABLE_FIND_PACKAGE_GTest ON)
set(CMAKE_DISABLE_FIND_PACKAGE_benchmark ON)
TOOLCHAIN
minimal=(-G Ninja "-DCMAKE_TOOLCHAIN_FILE=$build/minimal.cmake")

# The README's command, in a copy of the tracked sources.
command=$(awk '/^<!-- run by scripts\/minimal-build\.sh -->/ { marked = 1; next }
  marked && /^```sh/ { inside = 1; next }
  inside && /^```/ { exit }
  inside { print }' "$top/README.md")
[ -n "$command" ] || { echo "README.md has no block run by $0" >&2; exit 1; }
rm -rf "$build/src"
mkdir -p "$build/src"
(cd "$top" && git ls-files -z | xargs -0 cp --parents -t "$build/src")
echo "running the README's command: $command"
(cd "$build/src" && PATH=$build/bin:$PATH CMAKE_GENERATOR=Ninja \
  CMAKE_TOOLCHAIN_FILE=$build/minimal.cmake DESTDIR=$build/root \
  sh -ec "$command" > "$build/configure.log")
grep 'compiler identification' "$build/configure.log"
sed -n '/configure summary:/,/^-- Configuring done/p' "$build/configure.log" | sed '$d'
grep '^-- Skipping' "$build/configure.log"
echo "installed:"
(cd "$build/root" && find . \( -type f -o -type l \) | sort | sed 's/^\.\//  /')

# A part asked for with =ON stops the configure and names what is missing.
if PATH=$build/bin:$PATH "$cmake_path" -S "$top" -B "$build/b-on" "${minimal[@]}" \
  -DVELMOR_BUILD_TOOLS=ON > "$build/configure-on.log" 2>&1; then
  echo "-DVELMOR_BUILD_TOOLS=ON configured without the tools' packages" >&2
  exit 1
fi
grep -A4 "^CMake Error" "$build/configure-on.log"
