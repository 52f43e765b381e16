# Converts the scdoc source INPUT into the manual page OUTPUT with SCDOC, then
# replaces the non-ASCII characters it uses by groff escapes, so that the page
# formats without warnings even where groff does not run preconv.
#   cmake -DSCDOC=... -DINPUT=... -DOUTPUT=... -P scdoc.cmake
execute_process(COMMAND ${SCDOC} INPUT_FILE ${INPUT} OUTPUT_VARIABLE page RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "scdoc failed on ${INPUT}: ${status}")
endif()
string(REPLACE "µ" "\\(mc" page "${page}")
string(REPLACE "×" "\\(mu" page "${page}")
file(WRITE ${OUTPUT}.tmp "${page}")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
