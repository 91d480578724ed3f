# Runs a command inside another kernel through guest-run, under a time
# limit after which the guest and what it started are killed, and gives
# what the guest printed in `output` and its console in `console`; a guest
# that did not end within the limit is a fatal error.
#   KIND      gvisor (runsc, ptrace platform) or uml (User-mode Linux)
#   PROGRAM   runsc or linux
#   GUEST     the guest-run script
#   WORK_DIR  where a guest kernel's init and result file go
#   SECONDS   the time limit
#   GUEST_OWN folders of the host's that a guest kernel whose root is the
#             host's own covers with a layer of its own (optional)
#   POWER_OFF what powers a guest kernel off at the end (uml)
function(run_in_guest)
  foreach(variable KIND PROGRAM GUEST WORK_DIR SECONDS)
    if(NOT DEFINED ${variable})
      message(FATAL_ERROR "${variable} is not set")
    endif()
  endforeach()
  file(REMOVE_RECURSE ${WORK_DIR})
  file(MAKE_DIRECTORY ${WORK_DIR})
  if(KIND STREQUAL "gvisor")
    # The sandbox's output reaches a pipe: gVisor does not share a regular
    # file's offset with the host.
    execute_process(COMMAND timeout -k 5 ${SECONDS} ${PROGRAM} --rootless --network=none
                            --platform=ptrace do /bin/sh ${GUEST} ${KIND} - ${ARGN}
      INPUT_FILE /dev/null OUTPUT_VARIABLE guest_output ERROR_VARIABLE errors
      RESULT_VARIABLE status)
    set(guest_console "")
  elseif(KIND STREQUAL "uml")
    if(NOT DEFINED POWER_OFF)
      message(FATAL_ERROR "POWER_OFF is not set")
    endif()
    # The kernel passes init no arguments of ours: they go into a script.
    list(JOIN ARGN "' '" command)
    set(layers "")
    foreach(folder IN LISTS GUEST_OWN)
      string(APPEND layers "mount -t tmpfs tmpfs '${folder}'\n")
    endforeach()
    file(WRITE ${WORK_DIR}/init "#!/bin/sh\n${layers}/bin/sh '${GUEST}' ${KIND} '${WORK_DIR}/result' "
                                "'${command}'\n'${POWER_OFF}'\n")
    file(CHMOD ${WORK_DIR}/init PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
               GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    execute_process(COMMAND timeout -k 5 ${SECONDS} ${PROGRAM} mem=1G rootfstype=hostfs rootflags=/
                            rw init=${WORK_DIR}/init con0=null,fd:1 con=null
      INPUT_FILE /dev/null OUTPUT_VARIABLE guest_console ERROR_VARIABLE errors
      RESULT_VARIABLE status)
    # The kernel ends with 0 whatever happened inside: the result file says.
    set(guest_output "")
    if(EXISTS ${WORK_DIR}/result)
      file(READ ${WORK_DIR}/result guest_output)
    endif()
  else()
    message(FATAL_ERROR "unknown KIND ${KIND}")
  endif()
  message("${KIND}:\n${guest_output}${errors}")
  if(status EQUAL 124 OR status EQUAL 137)
    message(FATAL_ERROR "${KIND} did not end within ${SECONDS} s:\n${guest_console}")
  endif()
  set(output "${guest_output}" PARENT_SCOPE)
  set(console "${guest_console}" PARENT_SCOPE)
endfunction()
