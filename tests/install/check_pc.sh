#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# libvelmor.pc as pkgconf reads it: installed with the prefix /usr into a
# sysroot, it names /usr, gives no -L or -I for the system's folders, and
# with PKG_CONFIG_SYSROOT_DIR every path it gives is inside the sysroot, once.
# Installed elsewhere, it names that prefix.
# Usage: check_pc.sh BUILD_DIR
set -euo pipefail
build=$1
if ! command -v pkgconf > /dev/null; then
  echo "pkgconf not found; skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "check_pc: $*" >&2
  exit 1
}
has() { case " $1 " in *" $2 "*) return 0 ;; esac; return 1; }

root=$work/sysroot
for component in Development Interface; do
  DESTDIR=$root cmake --install "$build" --prefix /usr --component "$component" > /dev/null
done
pc=$(find "$root" -name libvelmor.pc)
grep -qx 'prefix=/usr' "$pc" || fail "prefix is not /usr: $(grep '^prefix=' "$pc")"
libdir=$(pkgconf --with-path="$(dirname "$pc")" --variable=libdir libvelmor)
# GLib's .pc files of the build machine stand in for the sysroot's.
export PKG_CONFIG_LIBDIR=$(dirname "$pc"):$(pkgconf --variable=pc_path pkg-config)

cflags=$(pkgconf --cflags libvelmor)
libs=$(pkgconf --libs libvelmor)
has "$cflags" -I/usr/include/velmor || fail "cflags: $cflags"
has "$cflags" -I/usr/include && fail "cflags name the system's headers: $cflags"
has "$libs" -lvelmor || fail "libs: $libs"
case " $libs " in *" -L$libdir "*) fail "libs name the system's $libdir: $libs" ;; esac

export PKG_CONFIG_SYSROOT_DIR=$root
cflags=$(pkgconf --cflags libvelmor)
libs=$(pkgconf --libs libvelmor)
has "$cflags" "-I$root/usr/include/velmor" || fail "sysroot cflags: $cflags"
case "$cflags $libs" in *"$root$root"*) fail "the sysroot is given twice: $cflags $libs" ;; esac
for flag in $cflags $libs; do
  case "$flag" in
    -I* | -L*) case "${flag:2}" in "$root"/*) ;; *) fail "outside the sysroot: $flag" ;; esac ;;
  esac
done
interfaces=$(pkgconf --variable=interfaces_dir libvelmor)
service=$(pkgconf --variable=service_name libvelmor)
[ -f "$interfaces/$service.xml" ] || fail "no $service.xml in $interfaces"
unset PKG_CONFIG_SYSROOT_DIR

# Another prefix, given at install time, is the one the file names.
cmake --install "$build" --prefix "$work/opt" --component Development > /dev/null
pc=$(find "$work/opt" -name libvelmor.pc)
grep -qx "prefix=$work/opt" "$pc" || fail "prefix is not $work/opt: $(grep '^prefix=' "$pc")"
libs=$(PKG_CONFIG_LIBDIR=$(dirname "$pc"):$PKG_CONFIG_LIBDIR pkgconf --libs libvelmor)
has "$libs" "-L$(dirname "$(dirname "$pc")")" || fail "libs without the prefix's libdir: $libs"
echo "libvelmor.pc: absolute prefix, no system folders, follows PKG_CONFIG_SYSROOT_DIR"
