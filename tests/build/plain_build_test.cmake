# A clone built as CMake builds by default, with no build type, must build
# too: without the optimiser the compiler sees other paths and warns of
# other things, and every warning is an error. SOURCE_DIR is configured in
# WORK_DIR with no build type, and the probes, the runner and its init are
# built there.
foreach(variable SOURCE_DIR WORK_DIR CXX_COMPILER PROBES)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G Ninja
                        -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_BUILD_TYPE=
  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE_RECURSE ${WORK_DIR})
  message(FATAL_ERROR "configure with no build type failed:\n${output}${errors}")
endif()
string(REPLACE "," ";" targets "${PROBES}")
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR} --target run-probes probes-init
                        ${targets}
  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
file(REMOVE_RECURSE ${WORK_DIR})
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the build with no build type failed:\n${output}${errors}")
endif()
