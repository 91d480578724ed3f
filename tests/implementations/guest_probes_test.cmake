# Runs run-probes inside another kernel (see run_in_guest.cmake) that is
# measured to pass every probe, and reads what it printed: a PASS row for
# every probe, and nothing else said. A kernel that deviates runs the whole
# suite instead, whose tests know what it was measured to do.
#   KIND, PROGRAM, GUEST, WORK_DIR, SECONDS  as run_in_guest.cmake says
#   PROBE_DIR   the probes and run-probes
#   PROBES      the probes, comma-separated
foreach(variable PROBE_DIR PROBES)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/run_in_guest.cmake)
run_in_guest(${PROBE_DIR}/run-probes)

string(REPLACE "," ";" probes "${PROBES}")
list(LENGTH probes probe_count)
if(NOT output MATCHES "\n${probe_count} passed, 0 failed\nrun-probes exit status: 0\n$")
  message(FATAL_ERROR "run-probes did not pass all ${probe_count} probes:\n${console}")
endif()
foreach(probe IN LISTS probes)
  string(REGEX REPLACE "^probe_" "" tag ${probe})
  if(NOT output MATCHES "(^|\n)${probe} +PASS +exit 0 +[0-9]+ ms  PASS ${tag}\n")
    message(FATAL_ERROR "no PASS row for ${probe}")
  endif()
endforeach()
if(output MATCHES "(^|\n)run-probes: ")
  message(FATAL_ERROR "run-probes said more than its rows")
endif()
