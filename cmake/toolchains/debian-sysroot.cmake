# SPDX-License-Identifier: LGPL-2.1-or-later
#
# What the sysroot toolchain files share; each sets VELMOR_CROSS_TRIPLET and
# VELMOR_CROSS_QEMU, then includes this file.
#
# Debian's cross compilers (crossbuild-essential-ARCH) against a root of the
# target's own packages (mmdebstrap --arch=ARCH, as scripts/cross-test.sh
# makes one), given as VELMOR_SYSROOT (a cache variable, or the environment).
# It is the compilers' --sysroot, pkg-config's PKG_CONFIG_SYSROOT_DIR, and
# qemu-user's -L, so that the target's loader and libraries are the root's.
# This route needs no multiarch packages on the build machine, so it also
# serves architectures that the host's archives carry only in part.
if(NOT VELMOR_SYSROOT AND DEFINED ENV{VELMOR_SYSROOT})
  set(VELMOR_SYSROOT "$ENV{VELMOR_SYSROOT}")
endif()
if(NOT VELMOR_SYSROOT OR NOT EXISTS "${VELMOR_SYSROOT}/usr/lib/${VELMOR_CROSS_TRIPLET}")
  message(FATAL_ERROR "VELMOR_SYSROOT must name a root of the target's packages "
                      "(with usr/lib/${VELMOR_CROSS_TRIPLET}), not \"${VELMOR_SYSROOT}\"")
endif()
set(VELMOR_SYSROOT "${VELMOR_SYSROOT}" CACHE PATH "Root of the target's packages")
# try_compile projects see the root too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELMOR_SYSROOT)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSROOT "${VELMOR_SYSROOT}")
set(CMAKE_C_COMPILER ${VELMOR_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VELMOR_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VELMOR_CROSS_TRIPLET})

# Headers, libraries and CMake packages of the root (and of roots the
# caller adds, such as a staged install) only; programs of the build machine.
list(APPEND CMAKE_FIND_ROOT_PATH "${VELMOR_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config of the build machine reading the root's .pc files, its paths
# put inside the root. A wrapper, not variables of this configure: the GIR
# step and the tests run pkg-config later, from the build. A caller's own
# PKG_CONFIG_SYSROOT_DIR or PKG_CONFIG_LIBDIR wins (a test stages its
# install in a root of its own).
if(CMAKE_BINARY_DIR)
  set(velmor_pkg_config "${CMAKE_BINARY_DIR}/velmor-sysroot-pkg-config")
  file(WRITE "${velmor_pkg_config}.in" [=[#!/bin/sh
# pkg-config for the target, from its root.
: "${PKG_CONFIG_SYSROOT_DIR:=@VELMOR_SYSROOT@}"
: "${PKG_CONFIG_LIBDIR:=@VELMOR_SYSROOT@/usr/lib/@VELMOR_CROSS_TRIPLET@/pkgconfig:@VELMOR_SYSROOT@/usr/share/pkgconfig}"
export PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_LIBDIR
exec pkg-config "$@"
]=])
  configure_file("${velmor_pkg_config}.in" "${velmor_pkg_config}" @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
  file(REMOVE "${velmor_pkg_config}.in")
  set(PKG_CONFIG_EXECUTABLE "${velmor_pkg_config}" CACHE FILEPATH "pkg-config for the target")
endif()

find_program(VELMOR_CROSS_QEMU_PATH ${VELMOR_CROSS_QEMU} REQUIRED)
set(VELMOR_CROSS_ROOT "${VELMOR_SYSROOT}" CACHE PATH "Library root of the target for qemu-user")
set(CMAKE_CROSSCOMPILING_EMULATOR ${VELMOR_CROSS_QEMU_PATH} -L ${VELMOR_SYSROOT})
