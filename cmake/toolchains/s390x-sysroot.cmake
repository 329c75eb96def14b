# SPDX-License-Identifier: LGPL-2.1-or-later
#
# 64-bit IBM Z (Debian s390x), big-endian, against a root of its packages:
#   cmake -S . -B build-s390x -G Ninja --toolchain cmake/toolchains/s390x-sysroot.cmake \
#     -DVELMOR_SYSROOT=/path/to/s390x-root
# scripts/cross-test.sh s390x makes the root with mmdebstrap and builds so.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(VELMOR_CROSS_TRIPLET s390x-linux-gnu)
set(VELMOR_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-sysroot.cmake)
