# Runs run-probes inside another kernel through guest-probes, under a time
# limit after which the guest and what it started are killed, and reads
# what it printed: a PASS row for every probe, but for the implementation's
# known deviations, whose rows must give exactly the line it really prints.
#   KIND        gvisor (runsc, ptrace platform) or uml (User-mode Linux)
#   PROGRAM     runsc or linux
#   GUEST       the guest-probes script
#   PROBE_DIR   the probes and run-probes
#   WORK_DIR    where a guest kernel's init and result file go
#   PROBES      the probes, comma-separated
#   NUMBERS     the target's error numbers (the compiler's macro list)
#   SECONDS     the time limit
foreach(variable KIND PROGRAM GUEST PROBE_DIR WORK_DIR PROBES NUMBERS SECONDS)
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

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
if(KIND STREQUAL "gvisor")
  # The sandbox's output reaches a pipe: gVisor does not share a regular
  # file's offset with the host.
  execute_process(COMMAND timeout -k 5 ${SECONDS} ${PROGRAM} --rootless --network=none
                          --platform=ptrace do /bin/sh ${GUEST} ${PROBE_DIR}
    INPUT_FILE /dev/null OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
  set(console "")
elseif(KIND STREQUAL "uml")
  # The kernel passes init no arguments of ours: they go into a script.
  file(WRITE ${WORK_DIR}/init "#!/bin/sh\n/bin/sh '${GUEST}' '${PROBE_DIR}' '${WORK_DIR}/result'\n"
                              "busybox poweroff -f\n")
  file(CHMOD ${WORK_DIR}/init PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
             GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  execute_process(COMMAND timeout -k 5 ${SECONDS} ${PROGRAM} mem=1G rootfstype=hostfs rootflags=/
                          rw init=${WORK_DIR}/init con0=null,fd:1 con=null
    INPUT_FILE /dev/null OUTPUT_VARIABLE console ERROR_VARIABLE errors RESULT_VARIABLE status)
  # The kernel ends with 0 whatever happened inside: the result file says.
  set(output "")
  if(EXISTS ${WORK_DIR}/result)
    file(READ ${WORK_DIR}/result output)
  endif()
else()
  message(FATAL_ERROR "unknown KIND ${KIND}")
endif()
message("${KIND}:\n${output}${errors}")
if(status EQUAL 124 OR status EQUAL 137)
  message(FATAL_ERROR "${KIND} did not end within ${SECONDS} s:\n${console}")
endif()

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
