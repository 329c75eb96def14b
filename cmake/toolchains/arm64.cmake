# SPDX-License-Identifier: LGPL-2.1-or-later
#
# 64-bit ARM (Debian arm64).
#   cmake -S . -B build-arm64 -G Ninja --toolchain cmake/toolchains/arm64.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VELMOR_CROSS_TRIPLET aarch64-linux-gnu)
set(VELMOR_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
