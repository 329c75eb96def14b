# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs scdoc, which reads standard input and writes standard output, as a
# build step: cmake -DSCDOC=... -DINPUT=page.scd -DOUTPUT=page -P scdoc.cmake
execute_process(COMMAND ${SCDOC}
  INPUT_FILE ${INPUT} OUTPUT_FILE ${OUTPUT}.tmp
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "scdoc failed on ${INPUT}: ${status}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
