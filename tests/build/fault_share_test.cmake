# A build given PROBE_FAULT_SHARE in its environment makes and runs only
# its share of the fault test programs, N,M: the N-th of every M, counted
# named objects', descriptors', processes' and the shim's. SOURCE_DIR is
# configured again in WORK_DIR with each share, and CTest must list the
# tests of those programs alone; a share that names no program of every M
# must be refused.
foreach(variable SOURCE_DIR WORK_DIR CXX_COMPILER CTEST)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

function(configure_with share result)
  file(REMOVE_RECURSE ${WORK_DIR})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PROBE_FAULT_SHARE=${share}
                          ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G Ninja
                          -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    OUTPUT_QUIET ERROR_VARIABLE errors RESULT_VARIABLE status)
  set(${result} "${status}" PARENT_SCOPE)
  set(errors "${errors}" PARENT_SCOPE)
endfunction()

# Each share, and the programs whose tests it must hold.
foreach(case IN ITEMS "1,2:named_object_fault_tests,process_and_shim_fault_tests"
                      "2,2:descriptor_fault_tests" "3,3:process_and_shim_fault_tests")
  string(REPLACE ":" ";" case "${case}")
  list(GET case 0 share)
  list(GET case 1 expected)
  configure_with(${share} status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "configure with PROBE_FAULT_SHARE=${share} failed:\n${errors}")
  endif()
  execute_process(COMMAND ${CTEST} --test-dir ${WORK_DIR} --show-only
    OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  string(REGEX MATCHALL "[a-z_]+_fault_tests" programs "${listing}")
  list(REMOVE_DUPLICATES programs)
  list(SORT programs)
  string(REPLACE "," ";" expected "${expected}")
  if(NOT programs STREQUAL expected)
    message(FATAL_ERROR "PROBE_FAULT_SHARE=${share} listed the tests of \"${programs}\", "
                        "not of \"${expected}\"")
  endif()
endforeach()

foreach(share IN ITEMS "3,2" "0,2" "half")
  configure_with(${share} status)
  if(status EQUAL 0)
    message(FATAL_ERROR "configure took PROBE_FAULT_SHARE=${share}")
  endif()
  if(NOT errors MATCHES "PROBE_FAULT_SHARE is \"${share}\", not N,M")
    message(FATAL_ERROR "configure refused PROBE_FAULT_SHARE=${share}, but not for it:\n${errors}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
