# SPDX-License-Identifier: LGPL-2.1-or-later
#
# 32-bit ARM, hard float (Debian armhf): the device's likely processor.
#   cmake -S . -B build-armhf -G Ninja --toolchain cmake/toolchains/armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VELMOR_CROSS_TRIPLET arm-linux-gnueabihf)
set(VELMOR_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
