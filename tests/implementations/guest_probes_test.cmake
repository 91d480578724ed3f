# Runs run-probes inside another kernel (see run_in_guest.cmake) and reads
# what it printed: a PASS row for every probe, but for the implementation's
# known deviations, whose rows must give exactly the line it really prints.
#   KIND, PROGRAM, GUEST, WORK_DIR, SECONDS  as run_in_guest.cmake says
#   PROBE_DIR   the probes and run-probes
#   PROBES      the probes, comma-separated
#   NUMBERS     the target's error numbers (the compiler's macro list)
foreach(variable PROBE_DIR PROBES NUMBERS)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

# What each implementation is known to do otherwise, error numbers as
# tokens: the probe, its line, and notes the runner prints to stderr.
set(deviations "")
set(notes "")
if(KIND STREQUAL "gvisor")
  # No pidfd_open system call.
  list(APPEND deviations "probe_pidfd=FAIL pidfd: pidfd_open (errno={ENOSYS})")
  # Its /proc/PID/status has no SigIgn line.
  string(CONCAT note "run-probes: cannot read /proc/self/status: which signals the probes start "
                     "with ignored is not checked")
  list(APPEND notes "${note}")
endif()

file(STRINGS ${NUMBERS} defines REGEX "^#define E[A-Z0-9]+ [0-9]+$")
function(expand_tokens text variable)
  string(REGEX MATCHALL "{E[A-Z0-9]+}" tokens "${text}")
  foreach(token IN LISTS tokens)
    string(REGEX REPLACE "[{}]" "" name "${token}")
    set(found ${defines})
    list(FILTER found INCLUDE REGEX "^#define ${name} ")
    if(NOT found)
      message(FATAL_ERROR "no error number ${name} in ${NUMBERS}")
    endif()
    string(REGEX REPLACE "^#define ${name} " "" number "${found}")
    string(REPLACE "${token}" "${number}" text "${text}")
  endforeach()
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/run_in_guest.cmake)
run_in_guest(${PROBE_DIR}/run-probes)

string(REPLACE "," ";" probes "${PROBES}")
list(LENGTH probes probe_count)
list(LENGTH deviations failing)
math(EXPR passing "${probe_count} - ${failing}")
if(failing EQUAL 0)
  set(expected_status 0)
else()
  set(expected_status 1)
endif()
if(NOT output MATCHES "\n${passing} passed, ${failing} failed\nrun-probes exit status: ${expected_status}\n$")
  message(FATAL_ERROR "run-probes did not end with ${passing} passed, ${failing} failed:\n${console}")
endif()
foreach(probe IN LISTS probes)
  string(REGEX REPLACE "^probe_" "" tag ${probe})
  set(row "${probe} +PASS +exit 0 +[0-9]+ ms  PASS ${tag}")
  foreach(deviation IN LISTS deviations)
    if(deviation MATCHES "^${probe}=(.*)$")
      expand_tokens("${CMAKE_MATCH_1}" line)
      string(REGEX REPLACE "([][()+*.?^$|\\\\])" "\\\\\\1" line "${line}")
      set(row "${probe} +FAIL +exit 1 +[0-9]+ ms  ${line}")
    endif()
  endforeach()
  if(NOT output MATCHES "(^|\n)${row}\n")
    message(FATAL_ERROR "no row '${row}' for ${probe}")
  endif()
endforeach()
string(REGEX MATCHALL "(^|\n)run-probes: [^\n]*" said "${output}")
list(TRANSFORM said STRIP)
if(NOT "${said}" STREQUAL "${notes}")
  message(FATAL_ERROR "run-probes said '${said}', expected '${notes}'")
endif()
