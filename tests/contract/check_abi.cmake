# SPDX-License-Identifier: LGPL-2.1-or-later
# The library's binary interface: the defined dynamic symbols are exactly the
# symbol list, and nothing of the C++ runtime is needed.
#
#   cmake -DLIBRARY=<libvelmor.so> -DSYMBOLS=<libvelmor.symbols>
#         -DNM=<nm> -DREADELF=<readelf> -P check_abi.cmake

foreach(var LIBRARY SYMBOLS NM READELF)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "check_abi.cmake: ${var} is not set")
  endif()
endforeach()

set(failures "")

# --- exported symbols --------------------------------------------------------
file(STRINGS "${SYMBOLS}" lines)
set(expected "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  list(APPEND expected "${line}")
endforeach()

execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
                OUTPUT_VARIABLE nm_out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" nm_lines "${nm_out}")
set(defined "")
foreach(line IN LISTS nm_lines)
  # "<address> <type> <name>[@@VERSION]"
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^@ ]+)")
    set(name "${CMAKE_MATCH_1}")
    if(NOT name STREQUAL "VELMOR_1.0") # the version node itself
      list(APPEND defined "${name}")
    endif()
  endif()
endforeach()

list(SORT expected)
list(SORT defined)
list(REMOVE_DUPLICATES defined)
if(NOT expected)
  message(FATAL_ERROR "${SYMBOLS} lists no symbol")
endif()
set(missing ${expected})
if(defined)
  list(REMOVE_ITEM missing ${defined})
endif()
set(extra ${defined})
list(REMOVE_ITEM extra ${expected})
if(missing)
  list(APPEND failures "listed but not exported: ${missing}")
endif()
if(extra)
  list(APPEND failures "exported but not listed: ${extra}")
endif()

# --- needed libraries --------------------------------------------------------
execute_process(COMMAND "${READELF}" -d "${LIBRARY}"
                OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]]+\\]" needed "${dynamic}")
foreach(entry IN LISTS needed)
  if(entry MATCHES "libstdc\\+\\+|libgcc_s")
    list(APPEND failures "needs the C++ runtime: ${entry}")
  endif()
endforeach()

# --- static initialisers -----------------------------------------------------
# The description is constant data; the only .init_array entry should be the
# toolchain's frame_dummy, none from our code (g++ names those _GLOBAL__sub_I_*).
execute_process(COMMAND "${NM}" "${LIBRARY}" OUTPUT_VARIABLE symtab ERROR_QUIET)
if(symtab MATCHES "_GLOBAL__sub_I_[A-Za-z0-9_.]*")
  list(APPEND failures "static initialiser in the library: ${CMAKE_MATCH_0}")
endif()
string(REGEX MATCH "\\(INIT_ARRAYSZ\\)[^\n]*" init_array "${dynamic}")
message(STATUS "${init_array}")

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "ABI check of ${LIBRARY} failed:\n  ${text}")
endif()
list(LENGTH expected n)
message(STATUS "ABI check passed: ${n} exported functions, no C++ runtime needed")
