# Installs the build into a fresh prefix and packs it into a tarball, then
# runs the suite from each copy: what a person copies onto the system under
# test must work there on its own. As root, the tarball's copy runs in a
# root that holds nothing but it and the C library its programs name (for
# a static build, nothing but it): no shell, no tool.
foreach(variable BUILD_DIR WORK_DIR CPACK PROBE_INSTALL_DIR PROBES PACKAGE_FILE_NAME)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()
string(REPLACE "," ";" probes "${PROBES}")
list(LENGTH probes probe_count)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run_suite folder)
  foreach(file run-probes verdict-lines.txt)
    if(NOT EXISTS ${folder}/${file})
      message(FATAL_ERROR "no ${file} in ${folder}")
    endif()
  endforeach()
  execute_process(COMMAND ${folder}/run-probes ${ARGN}
    WORKING_DIRECTORY ${WORK_DIR}
    OUTPUT_VARIABLE rows ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 120)
  message("${folder}:\n${rows}${errors}")
  if(NOT status EQUAL 0 OR NOT rows MATCHES "\n${probe_count} passed, 0 failed\n$")
    message(FATAL_ERROR "the suite did not pass from ${folder}")
  endif()
endfunction()

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix
  OUTPUT_QUIET RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()
# Moved after installing: the folder must not depend on where it was put.
file(RENAME ${WORK_DIR}/prefix ${WORK_DIR}/moved)
run_suite(${WORK_DIR}/moved/${PROBE_INSTALL_DIR})

execute_process(COMMAND ${CPACK} --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/package
  OUTPUT_QUIET RESULT_VARIABLE status)
file(GLOB tarballs ${WORK_DIR}/package/*.tar.gz)
list(LENGTH tarballs count)
if(NOT status EQUAL 0 OR NOT count EQUAL 1)
  message(FATAL_ERROR "cpack made no single tarball: ${tarballs}")
endif()
# A static or musl build's tarball must not pass for the default one.
if(NOT tarballs STREQUAL "${WORK_DIR}/package/${PACKAGE_FILE_NAME}.tar.gz")
  message(FATAL_ERROR "the tarball is not named ${PACKAGE_FILE_NAME}.tar.gz: ${tarballs}")
endif()
file(MAKE_DIRECTORY ${WORK_DIR}/unpacked)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xzf ${tarballs} WORKING_DIRECTORY ${WORK_DIR}/unpacked)
file(GLOB top ${WORK_DIR}/unpacked/*)
run_suite(${top}/${PROBE_INSTALL_DIR})

execute_process(COMMAND id -u OUTPUT_VARIABLE user OUTPUT_STRIP_TRAILING_WHITESPACE)
find_program(UNSHARE unshare)
find_program(LDD ldd)
find_program(READELF readelf)
if(user STREQUAL "0" AND UNSHARE AND LDD AND READELF)
  set(root ${WORK_DIR}/bare)
  file(MAKE_DIRECTORY ${root}/dev/shm ${root}/proc)
  file(COPY ${top}/${PROBE_INSTALL_DIR}/ DESTINATION ${root}/probes)
  file(GLOB programs ${root}/probes/*)
  foreach(program IN LISTS programs)
    # The loader the ELF names, which for musl is its C library too, and
    # what this machine's ldd resolves for it.
    execute_process(COMMAND ${READELF} -l ${program} OUTPUT_VARIABLE headers ERROR_QUIET)
    string(REGEX MATCH "program interpreter: ([^]]+)]" interpreter "${headers}")
    set(interpreter "${CMAKE_MATCH_1}")
    execute_process(COMMAND ${LDD} ${program} OUTPUT_VARIABLE libraries ERROR_QUIET)
    string(REGEX MATCHALL "/[^ \n\t]+" libraries "${libraries}")
    list(APPEND libraries ${interpreter})
    foreach(library IN LISTS libraries)
      if(EXISTS ${library} AND NOT library MATCHES "^${WORK_DIR}")
        get_filename_component(library_dir ${library} DIRECTORY)
        file(COPY ${library} DESTINATION ${root}${library_dir} FOLLOW_SYMLINK_CHAIN)
      endif()
    endforeach()
  endforeach()
  execute_process(COMMAND ${UNSHARE} -m -p -f --propagation private /bin/sh -c
      "mount -t tmpfs -o mode=1777 tmpfs '${root}/dev/shm' && mount -t proc proc '${root}/proc' && exec chroot '${root}' /probes/run-probes"
    OUTPUT_VARIABLE rows ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 120)
  message("a root with nothing but the tarball's folder and the C library:\n${rows}${errors}")
  if(NOT status EQUAL 0 OR NOT rows MATCHES "\n${probe_count} passed, 0 failed\n$")
    message(FATAL_ERROR "the suite did not pass in a root of its own")
  endif()
endif()
file(REMOVE_RECURSE ${WORK_DIR})
