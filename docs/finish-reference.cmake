# SPDX-License-Identifier: LGPL-2.1-or-later
# Two fixes to what gi-docgen 2023.1 writes, so that the reference has no
# empty parts: it shows the index's Website and Source rows whether or not
# they are set (the project has neither: the rows go), and leaves the
# Functions list in the sidebar of each function's page empty (it is
# filled with the namespace's functions, as the index lists them).
# Usage: cmake -DREFERENCE=DIR -P finish-reference.cmake
set(index ${REFERENCE}/index.html)
file(READ ${index} html)
string(REGEX REPLACE
       "[ \t]*<tr><td><em>[A-Za-z ]+</em></td><td><a href=\"\" class=\"external\"></a></td></tr>\n"
       "" html "${html}")
file(WRITE ${index} "${html}")

file(GLOB pages RELATIVE ${REFERENCE} ${REFERENCE}/func.*.html)
list(SORT pages)
foreach(page ${pages})
  string(REGEX REPLACE "^func\\.(.*)\\.html$" "\\1" name ${page})
  # Function macros (CHECK_VERSION) have a list of their own.
  if(NOT name MATCHES "^[A-Z0-9_]+$")
    list(APPEND names ${name})
  endif()
endforeach()
foreach(page ${pages})
  string(REGEX REPLACE "^func\\.(.*)\\.html$" "\\1" current ${page})
  set(links "")
  foreach(name ${names})
    set(class "function")
    if(name STREQUAL current)
      set(class "function current")
    endif()
    string(APPEND links "    <a class=\"${class}\" href=\"func.${name}.html\">${name}</a>\n")
  endforeach()
  file(READ ${REFERENCE}/${page} html)
  string(REPLACE "<h5>Functions</h5>\n  <div class=\"links\">\n  \n  </div>"
         "<h5>Functions</h5>\n  <div class=\"links\">\n${links}  </div>" html "${html}")
  file(WRITE ${REFERENCE}/${page} "${html}")
endforeach()
