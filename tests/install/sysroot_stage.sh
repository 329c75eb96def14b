# SPDX-License-Identifier: LGPL-2.1-or-later
# Sourced by check_install.sh and check_static.sh in a build against a
# sysroot. A consumer there sees the library as the target would: installed
# under /opt/velmor of a root that holds the target's packages. Nothing is
# written into the sysroot itself: the root is a scratch one whose folders
# are links to the sysroot's, with the install staged as its /opt.
#
#   sysroot_stage SYSROOT WORK
# installs nothing itself; it sets
#   stage_root     the scratch root (pkg-config's; the compiler keeps the real
#                  sysroot, as the linker reads the paths of libc.so's script
#                  inside the sysroot only when the script lies in it)
#   stage_destdir  the DESTDIR to install with, --prefix "$stage_prefix"
#   stage_prefix   /opt/velmor
# and exports PKG_CONFIG_SYSROOT_DIR, so that pkg-config puts the paths of
# every .pc file (libvelmor.pc's and GLib's) inside the scratch root.
sysroot_stage() {
  local sysroot=$1 work=$2 entry
  stage_root=$work/root
  stage_destdir=$work/staged
  stage_prefix=/opt/velmor
  mkdir -p "$stage_root" "$stage_destdir/opt"
  for entry in "$sysroot"/*; do
    [ "$(basename "$entry")" = opt ] && continue
    ln -s "$entry" "$stage_root/$(basename "$entry")"
  done
  ln -s "$stage_destdir/opt" "$stage_root/opt"
  export PKG_CONFIG_SYSROOT_DIR=$stage_root
}
