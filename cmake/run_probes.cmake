# Runs each probe once, bounded in time, and prints its verdict line and exit
# status. Fails when any probe did not pass.
set(failed 0)
foreach(probe IN LISTS PROBES)
  execute_process(COMMAND ${PROBE_DIR}/${probe}
    OUTPUT_VARIABLE verdict
    ERROR_VARIABLE errors
    RESULT_VARIABLE status
    TIMEOUT 10)
  string(STRIP "${verdict}" verdict)
  message("${probe}: ${verdict} (exit status ${status})")
  if(NOT errors STREQUAL "")
    message("${probe}: standard error: ${errors}")
  endif()
  if(NOT status STREQUAL "0")
    set(failed 1)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "not every probe passed")
endif()
