# Runs COMMAND (a ;-list) and writes its standard output to OUTPUT; fails the
# build when the command fails.
#   cmake -DCOMMAND=... -DOUTPUT=file -P capture_output.cmake
execute_process(COMMAND ${COMMAND} OUTPUT_FILE ${OUTPUT}.tmp RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "${COMMAND} failed: ${status}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
