# SPDX-License-Identifier: LGPL-2.1-or-later
# The README's table of CMake presets lists every preset of
# CMakePresets.json, each with the folder it builds in, and no other: a
# preset added, renamed or moved shows up here before a reader trips on it.
#
#   cmake -DSOURCE_DIR=DIR -P check_presets.cmake
file(READ ${SOURCE_DIR}/CMakePresets.json json)

# The value of KEY of the preset NAME of KIND, or of the presets it inherits.
function(preset_value kind name key out)
  string(JSON count LENGTH "${json}" ${kind})
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON this GET "${json}" ${kind} ${i} name)
    if(NOT this STREQUAL name)
      continue()
    endif()
    string(JSON value ERROR_VARIABLE missing GET "${json}" ${kind} ${i} ${key})
    if(NOT missing)
      set(${out} "${value}" PARENT_SCOPE)
      return()
    endif()
    string(JSON parent ERROR_VARIABLE orphan GET "${json}" ${kind} ${i} inherits)
    if(NOT orphan)
      preset_value(${kind} "${parent}" ${key} value)
      set(${out} "${value}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# Every preset's name and folder, as "NAME FOLDER" lines; a build or test
# preset builds in its configure preset's folder.
set(expected)
foreach(kind configurePresets buildPresets testPresets)
  string(JSON count LENGTH "${json}" ${kind})
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON name GET "${json}" ${kind} ${i} name)
    set(configure ${name})
    if(NOT kind STREQUAL "configurePresets")
      preset_value(${kind} ${name} configurePreset configure)
    endif()
    preset_value(configurePresets ${configure} binaryDir folder)
    string(REPLACE "\${sourceDir}/" "" folder "${folder}")
    list(APPEND expected "${name} ${folder}")
  endforeach()
endforeach()
list(REMOVE_DUPLICATES expected)
list(SORT expected)

# The rows of the README's table: | `NAME` | `FOLDER` | ... |
file(READ ${SOURCE_DIR}/README.md readme)
string(FIND "${readme}" "\n### CMake presets\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "README.md has no \"CMake presets\" section")
endif()
string(SUBSTRING "${readme}" ${start} -1 section)
string(SUBSTRING "${section}" 1 -1 section)
string(FIND "${section}" "\n#" end)
string(SUBSTRING "${section}" 0 ${end} section)
string(REGEX MATCHALL "\n\\| `[^`]+` \\| `[^`]+` \\|" rows "${section}")
set(documented)
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^\n\\| `([^`]+)` \\| `([^`]+)` \\|$" "\\1 \\2" row "${row}")
  list(APPEND documented "${row}")
endforeach()
list(SORT documented)

if(NOT documented STREQUAL expected)
  message(FATAL_ERROR "README.md's presets table does not list the presets of CMakePresets.json:\n"
                      "  listed:   ${documented}\n  expected: ${expected}")
endif()
list(LENGTH expected n)
message(STATUS "README.md lists the ${n} presets of CMakePresets.json with their folders")
