# SPDX-License-Identifier: LGPL-2.1-or-later
#
# What the Debian cross toolchain files share; each sets VELMOR_CROSS_TRIPLET
# and VELMOR_CROSS_QEMU, then includes this file.
#
# Debian's cross compilers (crossbuild-essential-ARCH) with the target's
# libraries from its multiarch packages (libglib2.0-dev:ARCH, ...), found
# through the triplet's pkg-config wrapper; programs built for the target
# run under qemu-user wherever the build or ctest runs one.
#
# The target's library root for qemu is the system root: multiarch puts the
# target's C library and loader in /lib/TRIPLET and /lib, beside its other
# libraries. (The cross toolchain's own copy in /usr/TRIPLET is for linking;
# its loader does not match the multiarch C library and crashes threaded
# programs.) A build against a sysroot sets VELMOR_CROSS_ROOT to it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VELMOR_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VELMOR_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VELMOR_CROSS_TRIPLET})
set(PKG_CONFIG_EXECUTABLE ${VELMOR_CROSS_TRIPLET}-pkg-config CACHE FILEPATH "pkg-config for the target")

# Headers and libraries of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${VELMOR_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(VELMOR_CROSS_ROOT "/" CACHE PATH "Library root of the target for qemu-user")
find_program(VELMOR_CROSS_QEMU_PATH ${VELMOR_CROSS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VELMOR_CROSS_QEMU_PATH} -L ${VELMOR_CROSS_ROOT})
