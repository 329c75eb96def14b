# SPDX-License-Identifier: LGPL-2.1-or-later
# Fixes to what gi-docgen writes, so that the reference has no empty parts,
# no broken link and no markup as written. 2023.1 (Debian 12) shows the
# index's Website and Source rows whether or not they are set (the project
# has neither: the rows go), and leaves the Functions list in the sidebar of
# each function's page empty (it is filled with the namespace's functions,
# as the index lists them). 2025.3 (Debian 13) links an asynchronous type
# function's finish function as a type function where it is a constructor
# (Velmor.Proxy.new_finish), and puts the first words of a description into
# the search index as they are written, links and sigils (%TRUE, @bus_type)
# included: they become the plain names.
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

# A finish function that is a constructor has a ctor page, not a type_func one.
file(GLOB ctor_pages RELATIVE ${REFERENCE} ${REFERENCE}/ctor.*.html)
set(misnamed)
foreach(ctor ${ctor_pages})
  string(REGEX REPLACE "^ctor\\." "type_func." type_func ${ctor})
  if(NOT EXISTS ${REFERENCE}/${type_func})
    list(APPEND misnamed ${type_func})
  endif()
endforeach()
if(misnamed)
  file(GLOB all_pages RELATIVE ${REFERENCE} ${REFERENCE}/*.html)
  foreach(page ${all_pages})
    file(READ ${REFERENCE}/${page} html)
    set(fixed "${html}")
    foreach(type_func ${misnamed})
      string(REGEX REPLACE "^type_func\\." "ctor." ctor ${type_func})
      string(REPLACE "href=\"${type_func}\"" "href=\"${ctor}\"" fixed "${fixed}")
    endforeach()
    if(NOT fixed STREQUAL html)
      file(WRITE ${REFERENCE}/${page} "${fixed}")
    endif()
  endforeach()
endif()

# The search texts: [func@Velmor.Proxy.new] becomes Velmor.Proxy.new, %TRUE
# TRUE and @bus_type bus_type.
set(index_json ${REFERENCE}/index.json)
if(EXISTS ${index_json})
  file(READ ${index_json} json)
  string(JSON count LENGTH "${json}" symbols)
  set(changed FALSE)
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      string(JSON summary ERROR_VARIABLE no_summary GET "${json}" symbols ${i} summary)
      if(no_summary)
        continue()
      endif()
      set(plain "${summary}")
      string(REGEX REPLACE
             "\\[(alias|callback|class|const|ctor|enum|error|flags|func|id|iface|method|property|signal|struct|type|vfunc)@([^]]+)\\]"
             "\\2" plain "${plain}")
      string(REGEX REPLACE "(^|[^A-Za-z0-9_&])[#%@]([A-Za-z_])" "\\1\\2" plain "${plain}")
      if(NOT plain STREQUAL summary)
        string(REPLACE "\\" "\\\\" quoted "${plain}")
        string(REPLACE "\"" "\\\"" quoted "${quoted}")
        string(REPLACE "\t" "\\t" quoted "${quoted}")
        string(JSON json SET "${json}" symbols ${i} summary "\"${quoted}\"")
        set(changed TRUE)
      endif()
    endforeach()
  endif()
  if(changed)
    file(WRITE ${index_json} "${json}")
  endif()
endif()
