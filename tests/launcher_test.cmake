# Runs the cross-built runner under the target's launcher, and through it
# each cross-built probe under the same launcher, as a user of another
# target runs the suite from this machine: every probe must pass.
foreach(variable RUNNER PROBE_DIR LAUNCHER PROBES)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

string(REPLACE "," ";" probes "${PROBES}")
list(LENGTH probes probe_count)
separate_arguments(launcher_words UNIX_COMMAND "${LAUNCHER}")
execute_process(COMMAND ${launcher_words} ${RUNNER} -d ${PROBE_DIR} --launcher "${LAUNCHER}"
  OUTPUT_VARIABLE rows ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 120)
message("run-probes --launcher '${LAUNCHER}':\n${rows}${errors}")
if(NOT status EQUAL 0 OR NOT errors STREQUAL "" OR NOT rows MATCHES "\n${probe_count} passed, 0 failed\n$")
  message(FATAL_ERROR "the suite did not pass through the launcher")
endif()
foreach(probe IN LISTS probes)
  string(REGEX REPLACE "^probe_" "" tag ${probe})
  if(NOT rows MATCHES "(^|\n)${probe} +PASS +exit 0 +[0-9]+ ms  PASS ${tag}\n")
    message(FATAL_ERROR "no PASS row for ${probe}")
  endif()
endforeach()
