# SPDX-License-Identifier: LGPL-2.1-or-later
# A D-Bus interface name: at least two dot-separated elements of
# [A-Za-z_][A-Za-z0-9_]*, at most 255 characters in all.
function(velmor_check_service_name name)
  string(LENGTH "${name}" len)
  set(element "[A-Za-z_][A-Za-z0-9_]*")
  if(len GREATER 255 OR NOT name MATCHES "^${element}(\\.${element})+$")
    message(FATAL_ERROR
      "VELMOR_SERVICE_NAME \"${name}\" is not a valid D-Bus interface name "
      "(dot-separated elements of letters, digits and '_', not starting "
      "with a digit, at least two elements, at most 255 characters)")
  endif()
  if(NOT name MATCHES "\\.Velmor$")
    message(FATAL_ERROR
      "VELMOR_SERVICE_NAME \"${name}\" must end with the element \"Velmor\"")
  endif()
endfunction()
