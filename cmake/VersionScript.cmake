# SPDX-License-Identifier: LGPL-2.1-or-later
# Writes a linker version script that exports exactly the names of a symbol
# list (comments and blank lines ignored) under one version node.
function(velmor_version_script list node output)
  file(STRINGS "${list}" lines)
  set(body "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    string(APPEND body "    ${line};\n")
  endforeach()
  file(CONFIGURE OUTPUT "${output}"
       CONTENT "${node} {\n  global:\n${body}  local:\n    *;\n};\n")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${list}")
endfunction()
