# SPDX-License-Identifier: LGPL-2.1-or-later
#
# The optional parts of the build, decided in one place before any folder is
# read. Each part's option is AUTO, ON or OFF, as Meson's features are: AUTO
# builds the part when what it needs is found and otherwise skips it with one
# configure line naming the part and the missing package; ON fails the
# configure instead; OFF leaves it out. The library, its headers, libvelmor.pc,
# the CMake package and the interface files need only GLib and are always
# built.
#
# After velmor_decide() each option is a plain ON or OFF in this scope and
# below (the cache keeps what was asked for), and velmor_parts_summary()
# prints the configure summary.

set(VELMOR_PARTS "")

# velmor_part_option(OPTION DOC): the option, normalized to AUTO, ON or OFF.
function(velmor_part_option option doc)
  set(${option} AUTO CACHE STRING "${doc}: AUTO (built when its packages are found), ON or OFF")
  set_property(CACHE ${option} PROPERTY STRINGS AUTO ON OFF)
  string(TOUPPER "${${option}}" value)
  if(value MATCHES "^(ON|YES|TRUE|Y|1)$")
    set(value ON)
  elseif(value MATCHES "^(OFF|NO|FALSE|N|0)$")
    set(value OFF)
  elseif(NOT value STREQUAL "AUTO")
    message(FATAL_ERROR "${option}=${${option}}: use AUTO, ON or OFF")
  endif()
  set(${option} ${value} PARENT_SCOPE)
endfunction()

# velmor_decide(OPTION PART [MISSING...]): each MISSING names what was not
# found and its package, e.g. "GoogleTest (libgtest-dev)".
function(velmor_decide option part)
  set(missing ${ARGN})
  list(JOIN missing ", " missing_text)
  if(${option} STREQUAL "OFF")
    set(state "no (${option}=OFF)")
    set(value OFF)
  elseif(missing)
    if(${option} STREQUAL "ON")
      message(FATAL_ERROR "${option}=ON, but ${part} cannot be built: missing ${missing_text}. "
                          "Install what is missing, or configure with -D${option}=AUTO or OFF.")
    endif()
    message(STATUS "Skipping ${part} (${option}): missing ${missing_text}")
    set(state "no (missing ${missing_text})")
    set(value OFF)
  else()
    set(state yes)
    set(value ON)
  endif()
  set(${option} ${value} PARENT_SCOPE)
  set(VELMOR_PARTS ${VELMOR_PARTS} "${part}|${option}|${state}" PARENT_SCOPE)
endfunction()

# velmor_need_program(VAR PROGRAM DOC WHAT): finds PROGRAM into the cache
# variable VAR; if it is not found, WHAT joins the part's `missing` list.
macro(velmor_need_program var program doc what)
  find_program(${var} ${program} DOC "${doc}")
  if(NOT ${var})
    list(APPEND missing "${what}")
  endif()
endmacro()

# velmor_need_part(OPTION PART): a part that needs another part, decided
# before it.
macro(velmor_need_part option part)
  if(NOT ${option})
    list(APPEND missing "${part} (${option})")
  endif()
endmacro()

function(velmor_parts_summary)
  message(STATUS "libvelmor ${PROJECT_VERSION} configure summary:")
  # Where an install puts what a device must find, relative paths resolved.
  foreach(var IN ITEMS VELMOR_DBUS_POLICY_DIR VELMOR_DBUS_INTERFACES_DIR VELMOR_SYSUSERS_DIR)
    set(dir "${${var}}")
    if(dir AND NOT IS_ABSOLUTE "${dir}")
      set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
    endif()
    set(${var}_FULL "${dir}")
  endforeach()
  math(EXPR time_t_bits "${VELMOR_SIZEOF_TIME_T} * 8")
  message(STATUS "  prefix: ${CMAKE_INSTALL_PREFIX}")
  message(STATUS "  service name: ${VELMOR_SERVICE_NAME} (object ${VELMOR_OBJECT_PATH})")
  message(STATUS "  client group: ${VELMOR_CLIENT_GROUP}")
  message(STATUS "  time_t: ${time_t_bits} bits")
  message(STATUS "  bus policy: ${VELMOR_DBUS_POLICY_DIR_FULL}/dbus-1/system.d")
  message(STATUS "  interface XML: ${VELMOR_DBUS_INTERFACES_DIR_FULL}")
  message(STATUS "  sysusers.d: ${VELMOR_SYSUSERS_DIR_FULL}")
  message(STATUS "  warnings as errors (VELMOR_WERROR): ${VELMOR_WERROR}")
  if(VELMOR_BUILD_TESTS)
    if(VELMOR_HAVE_VALGRIND_H)
      message(STATUS "  valgrind's header for the tests: yes")
    else()
      message(STATUS "  valgrind's header for the tests: no (valgrind); the suite cannot run under valgrind")
    endif()
  endif()
  message(STATUS "  library, headers, libvelmor.pc, CMake package, interface files: yes")
  foreach(entry IN LISTS VELMOR_PARTS)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 part)
    list(GET entry 1 option)
    list(GET entry 2 state)
    message(STATUS "  ${part} (${option}): ${state}")
  endforeach()
endfunction()

# --- tests -------------------------------------------------------------------
velmor_part_option(VELMOR_BUILD_TESTS "Build the test suite")
set(missing)
if(NOT VELMOR_BUILD_TESTS STREQUAL "OFF")
  find_package(GTest QUIET)
  if(NOT TARGET GTest::gtest)
    list(APPEND missing "GoogleTest (libgtest-dev)")
  endif()
  if(NOT TARGET GTest::gmock)
    list(APPEND missing "GoogleMock (libgmock-dev)")
  endif()
  # The tests start private buses of their own.
  velmor_need_program(VELMOR_DBUS_DAEMON dbus-daemon "dbus-daemon, for the tests' private buses"
                      "dbus-daemon (dbus-daemon)")
  velmor_need_program(VELMOR_DBUS_SEND dbus-send "dbus-send, which the reliability tests use"
                      "dbus-send (dbus-bin)")
  # Some tests ask valgrind whether they run under it; without its header
  # they take it that they do not.
  include(CheckIncludeFileCXX)
  check_include_file_cxx(valgrind/valgrind.h VELMOR_HAVE_VALGRIND_H)
  # Its programs run during the test, so a cross build needs an emulator.
  if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    list(APPEND missing "CMAKE_CROSSCOMPILING_EMULATOR (qemu-user) for a cross build")
  endif()
endif()
velmor_decide(VELMOR_BUILD_TESTS "the test suite" ${missing})

# --- benchmarks ----------------------------------------------------------------
velmor_part_option(VELMOR_BUILD_BENCHMARKS "Build the benchmarks")
set(missing)
if(NOT VELMOR_BUILD_BENCHMARKS STREQUAL "OFF")
  find_package(benchmark QUIET)
  if(NOT TARGET benchmark::benchmark)
    list(APPEND missing "Google Benchmark (libbenchmark-dev)")
  endif()
endif()
velmor_decide(VELMOR_BUILD_BENCHMARKS "the benchmarks" ${missing})

# --- tools, their man pages and completion ----------------------------------------
velmor_part_option(VELMOR_BUILD_TOOLS "Build velmorctl and the stand-in service velmor-service")
set(missing)
if(NOT VELMOR_BUILD_TOOLS STREQUAL "OFF")
  pkg_check_modules(JSON_GLIB QUIET IMPORTED_TARGET json-glib-1.0)
  pkg_check_modules(XCRYPT QUIET IMPORTED_TARGET libxcrypt)
  if(NOT JSON_GLIB_FOUND)
    list(APPEND missing "json-glib-1.0 (libjson-glib-dev)")
  endif()
  if(NOT XCRYPT_FOUND)
    list(APPEND missing "libxcrypt (libcrypt-dev)")
  endif()
endif()
velmor_decide(VELMOR_BUILD_TOOLS "the tools velmorctl and velmor-service" ${missing})

velmor_part_option(VELMOR_BUILD_MAN_PAGES "Build the man pages of the tools")
set(missing)
if(NOT VELMOR_BUILD_MAN_PAGES STREQUAL "OFF")
  velmor_need_part(VELMOR_BUILD_TOOLS "the tools")
  velmor_need_program(VELMOR_SCDOC scdoc "scdoc, which turns the man page sources into roff"
                      "scdoc (scdoc)")
endif()
velmor_decide(VELMOR_BUILD_MAN_PAGES "the man pages" ${missing})

# The completion is data; what it needs is the folder bash-completion loads
# from, from bash-completion.pc or given as VELMOR_BASH_COMPLETIONS_DIR.
velmor_part_option(VELMOR_INSTALL_COMPLETION "Install the bash completion of velmorctl")
set(missing)
if(NOT VELMOR_INSTALL_COMPLETION STREQUAL "OFF")
  velmor_need_part(VELMOR_BUILD_TOOLS "the tools")
  pkg_check_modules(VELMOR_BASH_COMPLETION QUIET bash-completion)
  if(NOT VELMOR_BASH_COMPLETION_FOUND AND NOT VELMOR_BASH_COMPLETIONS_DIR)
    list(APPEND missing "bash-completion.pc (bash-completion) or VELMOR_BASH_COMPLETIONS_DIR")
  endif()
endif()
velmor_decide(VELMOR_INSTALL_COMPLETION "the bash completion" ${missing})

# --- examples ------------------------------------------------------------------------
# They need nothing but the library.
velmor_part_option(VELMOR_BUILD_EXAMPLES "Build the example programs in examples/")
velmor_decide(VELMOR_BUILD_EXAMPLES "the examples")

# --- GIR and typelib, vapi, reference ---------------------------------------------------
# The scanner builds and runs a program against the library, and the typelib
# is compiled for the target's structure layouts: a cross build runs both
# through the emulator and needs the target's g-ir-compiler (see docs/). The
# typelib is for a shared library that other processes load, which a
# sanitizer runtime that must come first does not allow.
velmor_part_option(VELMOR_BUILD_INTROSPECTION "Build the GIR and typelib")
set(missing)
if(NOT VELMOR_BUILD_INTROSPECTION STREQUAL "OFF")
  if(NOT BUILD_SHARED_LIBS)
    list(APPEND missing "a shared library (BUILD_SHARED_LIBS=OFF)")
  endif()
  if("${CMAKE_C_FLAGS} ${CMAKE_SHARED_LINKER_FLAGS}" MATCHES "-fsanitize")
    list(APPEND missing "a build without -fsanitize")
  endif()
  velmor_need_program(VELMOR_G_IR_SCANNER g-ir-scanner "g-ir-scanner, which writes the GIR"
                      "g-ir-scanner (gobject-introspection, libgirepository1.0-dev)")
  if(CMAKE_CROSSCOMPILING)
    if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
      list(APPEND missing "CMAKE_CROSSCOMPILING_EMULATOR (qemu-user) for a cross build")
    endif()
    # In the target's sysroot, where an SDK has one; else it must be given.
    set(velmor_target_roots)
    foreach(root IN LISTS CMAKE_SYSROOT CMAKE_FIND_ROOT_PATH)
      list(APPEND velmor_target_roots ${root}/usr/bin)
    endforeach()
    find_program(VELMOR_TARGET_G_IR_COMPILER g-ir-compiler PATHS ${velmor_target_roots}
                 NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH
                 DOC "g-ir-compiler built for the target, run through the emulator: the typelib records the target's structure layouts")
    if(NOT EXISTS "${VELMOR_TARGET_G_IR_COMPILER}")
      list(APPEND missing "the target's g-ir-compiler (VELMOR_TARGET_G_IR_COMPILER, from gobject-introspection for the target)")
    endif()
  else()
    velmor_need_program(VELMOR_G_IR_COMPILER g-ir-compiler "g-ir-compiler, which makes the typelib"
                        "g-ir-compiler (gobject-introspection)")
  endif()
endif()
velmor_decide(VELMOR_BUILD_INTROSPECTION "the GIR and typelib" ${missing})

velmor_part_option(VELMOR_BUILD_VAPI "Build the Vala API file")
set(missing)
if(NOT VELMOR_BUILD_VAPI STREQUAL "OFF")
  velmor_need_part(VELMOR_BUILD_INTROSPECTION "the GIR")
  velmor_need_program(VELMOR_VAPIGEN vapigen "vapigen, which writes the Vala API file"
                      "vapigen (valac)")
endif()
velmor_decide(VELMOR_BUILD_VAPI "the vapi" ${missing})

velmor_part_option(VELMOR_BUILD_DOCS "Build the HTML reference")
set(missing)
if(NOT VELMOR_BUILD_DOCS STREQUAL "OFF")
  velmor_need_part(VELMOR_BUILD_INTROSPECTION "the GIR")
  velmor_need_program(VELMOR_GI_DOCGEN gi-docgen "gi-docgen, which writes the HTML reference"
                      "gi-docgen (gi-docgen)")
endif()
velmor_decide(VELMOR_BUILD_DOCS "the HTML reference" ${missing})
unset(missing)
