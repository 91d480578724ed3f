# CMakePresets.json must be what cmake/make-presets.cmake makes of its
# table of targets and its template: a preset edited by hand there would
# be lost at the next change of the table.
foreach(variable SOURCE_DIR WORK_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -DOUTPUT=${WORK_DIR}/CMakePresets.json
                        -P ${SOURCE_DIR}/cmake/make-presets.cmake
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake/make-presets.cmake failed: ${status}")
endif()
file(READ ${WORK_DIR}/CMakePresets.json made)
file(READ ${SOURCE_DIR}/CMakePresets.json committed)
if(NOT made STREQUAL committed)
  message(FATAL_ERROR "CMakePresets.json is not what cmake/make-presets.cmake makes of its "
                      "table: run `cmake -P cmake/make-presets.cmake` and commit the result")
endif()
