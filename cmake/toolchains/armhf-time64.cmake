# SPDX-License-Identifier: LGPL-2.1-or-later
#
# 32-bit ARM, hard float, with a 64-bit time_t and file offsets, as Debian 13
# and current Yocto build 32-bit targets: the library, the tests and the
# tools are all compiled so (a consumer must be too; velmor_config.h records
# the width).
#   cmake -S . -B build-armhf-time64 -G Ninja --toolchain cmake/toolchains/armhf-time64.cmake
set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
include(${CMAKE_CURRENT_LIST_DIR}/armhf.cmake)
