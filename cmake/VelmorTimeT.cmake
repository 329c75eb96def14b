# SPDX-License-Identifier: LGPL-2.1-or-later
#
# The width of time_t and the size of struct timeval as this build compiles
# them (the toolchain's and the build's flags included), for velmor_config.h:
# struct timeval crosses the library's ABI, so the headers record them and
# refuse a consumer that differs (velmor_client.h). Sets VELMOR_TIME_T_BITS
# and VELMOR_TIMEVAL_SIZE.
include(CheckTypeSize)
set(CMAKE_EXTRA_INCLUDE_FILES sys/time.h)
check_type_size(time_t VELMOR_SIZEOF_TIME_T LANGUAGE C)
check_type_size("struct timeval" VELMOR_TIMEVAL_SIZE LANGUAGE C)
unset(CMAKE_EXTRA_INCLUDE_FILES)
if(NOT VELMOR_SIZEOF_TIME_T OR NOT VELMOR_TIMEVAL_SIZE)
  message(FATAL_ERROR "The size of time_t or struct timeval could not be determined")
endif()
math(EXPR VELMOR_TIME_T_BITS "${VELMOR_SIZEOF_TIME_T} * 8")
