# Configure must refuse what would build something that cannot work: a
# STATIC_BUSYBOX that is linked dynamically, whose image would hold no
# loader for it. SOURCE_DIR is configured again in WORK_DIR with one
# given, and configure must fail and say why.
foreach(variable SOURCE_DIR WORK_DIR CXX_COMPILER DYNAMIC_PROGRAM)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G Ninja
                        -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DIMPLEMENTATION_SUITES=ON
                        -DSTATIC_BUSYBOX=${DYNAMIC_PROGRAM}
  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
file(REMOVE_RECURSE ${WORK_DIR})
if(status EQUAL 0)
  message(FATAL_ERROR "configure took STATIC_BUSYBOX=${DYNAMIC_PROGRAM}, which is linked "
                      "dynamically:\n${output}${errors}")
endif()
if(NOT errors MATCHES "STATIC_BUSYBOX=[^\n]* is linked dynamically")
  message(FATAL_ERROR "configure failed, but not for the dynamic busybox:\n${errors}")
endif()
