# SPDX-License-Identifier: LGPL-2.1-or-later
#
# velmor-service's error names, from one list: the names and their order are
# those of its error domain (the service source that registers it), and
# tools/man/service-errors.scd says what each means and which methods
# answer with it. Read here as data, so that a name added to the domain
# without a text or a method list, a text or list left for a name that is
# gone, or a method that the table does not have stops the configure step
# instead of drifting. What is made from it:
#   VELMOR_SERVICE_ERRORS  the scdoc terms of the man pages' ERRORS sections
#   VELMOR_ERROR_DOMAIN    the source that registers the domain
#   VELMOR_SERVICE_ERRORS_HEADER  velmor_service_errors.hpp, the same list for
#                          the build tools that write the introspection XML
#                          and the reference (in VELMOR_GENERATED_INCLUDE_DIR)
set(velmor_error_texts ${PROJECT_SOURCE_DIR}/tools/man/service-errors.scd)
file(GLOB velmor_service_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/service/*.cpp)
set(VELMOR_ERROR_DOMAIN)
foreach(source IN LISTS velmor_service_sources)
  file(STRINGS ${source} registers REGEX "g_dbus_error_register_error_domain")
  if(registers)
    list(APPEND VELMOR_ERROR_DOMAIN ${source})
  endif()
endforeach()
list(LENGTH VELMOR_ERROR_DOMAIN velmor_domains)
if(NOT velmor_domains EQUAL 1)
  message(FATAL_ERROR "expected one source of velmor-service to register its error domain, "
                      "found: ${VELMOR_ERROR_DOMAIN}")
endif()
set(velmor_method_table ${PROJECT_SOURCE_DIR}/binding/method_table.hpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${VELMOR_ERROR_DOMAIN} ${velmor_error_texts} ${velmor_method_table})

file(READ ${VELMOR_ERROR_DOMAIN} velmor_domain_source)
string(REGEX MATCHALL "VELMOR_SERVICE_NAME \"\\.Error\\.[A-Za-z]+\"" velmor_domain_entries
       "${velmor_domain_source}")
# The rows of the method table start with the method's name.
file(STRINGS ${velmor_method_table} velmor_rows REGEX "^  {\"[A-Za-z]+\",$")
set(velmor_methods)
foreach(row IN LISTS velmor_rows)
  string(REGEX REPLACE "^  {\"([A-Za-z]+)\",$" "\\1" method "${row}")
  list(APPEND velmor_methods ${method})
endforeach()
if(NOT velmor_methods)
  message(FATAL_ERROR "no method rows found in ${velmor_method_table}")
endif()

file(READ ${velmor_error_texts} velmor_texts)
set(velmor_texts "\n${velmor_texts}")
set(VELMOR_SERVICE_ERRORS "")
set(velmor_domain_names)
set(velmor_error_rows "")
foreach(entry IN LISTS velmor_domain_entries)
  string(REGEX REPLACE ".*\\.Error\\.([A-Za-z]+)\"" "\\1" name "${entry}")
  list(APPEND velmor_domain_names ${name})
  if(NOT velmor_texts MATCHES "\n${name}\n((\t[^\n]*\n)+)")
    message(FATAL_ERROR "${velmor_error_texts} has no text for the error ${name} of "
                        "velmor-service's error domain")
  endif()
  set(text "${CMAKE_MATCH_1}")
  string(APPEND VELMOR_SERVICE_ERRORS "*${VELMOR_SERVICE_NAME}.Error.${name}*\n${text}\n")
  if(NOT velmor_texts MATCHES "\nMethods of ${name}:([A-Za-z ]*)\n")
    message(FATAL_ERROR "${velmor_error_texts} has no line \"Methods of ${name}:\"")
  endif()
  string(STRIP "${CMAKE_MATCH_1}" methods)
  string(REPLACE " " ";" method_list "${methods}")
  foreach(method IN LISTS method_list)
    if(NOT method IN_LIST velmor_methods)
      message(FATAL_ERROR "${velmor_error_texts}: ${method}, a method of ${name}, is not a "
                          "method of the interface")
    endif()
  endforeach()
  # One line of text for the tools, the markup kept.
  string(REGEX REPLACE "\n\t" " " text "${text}")
  string(STRIP "${text}" text)
  string(APPEND velmor_error_rows
         "  { \"${name}\",\n    R\"velmor(${text})velmor\",\n    \"${methods}\" },\n")
endforeach()
if(NOT velmor_domain_names)
  message(FATAL_ERROR "no error names found in ${VELMOR_ERROR_DOMAIN}")
endif()
string(REGEX MATCHALL "\n[A-Za-z]+\n" velmor_text_heads "${velmor_texts}")
string(REGEX MATCHALL "\nMethods of [A-Za-z]+:" velmor_method_heads "${velmor_texts}")
foreach(head IN LISTS velmor_text_heads velmor_method_heads)
  string(REGEX REPLACE "^\nMethods of |:$" "" name "${head}")
  string(STRIP "${name}" name)
  if(NOT name IN_LIST velmor_domain_names)
    message(FATAL_ERROR "${velmor_error_texts} describes ${name}, which velmor-service's "
                        "error domain does not have")
  endif()
endforeach()

set(VELMOR_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/generated)
set(VELMOR_SERVICE_ERRORS_HEADER ${VELMOR_GENERATED_INCLUDE_DIR}/velmor_service_errors.hpp)
# Written only when it changes, so that the tools are rebuilt only then.
file(CONFIGURE OUTPUT ${VELMOR_SERVICE_ERRORS_HEADER} CONTENT
"// Written by cmake/VelmorServiceErrors.cmake from tools/man/service-errors.scd:
// velmor-service's error names in the order of its error domain, what each
// means (one line of scdoc: *bold*, and \\ before a character that is meant
// as it is) and the D-Bus methods that are answered with it.
#pragma once

#include <string_view>

namespace velmor
{

struct ServiceError
{
  std::string_view name;    // after VELMOR_SERVICE_NAME \".Error.\"
  std::string_view text;    // scdoc
  std::string_view methods; // D-Bus method names, one space apart
};

inline constexpr ServiceError kServiceErrors[] = {
${velmor_error_rows}};

} // namespace velmor
" @ONLY)
