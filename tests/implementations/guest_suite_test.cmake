# Runs the test suite inside another kernel (see run_in_guest.cmake): every
# test of LABELS in BUILD_DIR must pass or skip there. The tests learn the
# implementation from the name guest-run gives them, and expect what it was
# measured to do otherwise than Linux.
#   KIND, PROGRAM, GUEST, WORK_DIR, SECONDS, POWER_OFF  as run_in_guest.cmake says
#   CTEST       ctest
#   BUILD_DIR   the build tree whose tests run
#   LABELS      the labels they have, a CTest regular expression
#   JOBS        how many run at once
#   SHARE       N,M: the N-th of every M tests only, for M guests at once
#               (optional)
foreach(variable CTEST BUILD_DIR LABELS JOBS)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

set(share "")
if(DEFINED SHARE)
  string(REPLACE "," ",," stride "${SHARE}")
  set(share --tests-information ${stride})
endif()
# ctest keeps its logs in the tree it runs. A guest that writes to this
# machine's own files writes them to a layer of its own, so that guests at
# once, and the ctest that started them, keep theirs apart.
file(MAKE_DIRECTORY ${BUILD_DIR}/Testing)
set(GUEST_OWN ${BUILD_DIR}/Testing)
include(${CMAKE_CURRENT_LIST_DIR}/run_in_guest.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/ctest_failures.cmake)
run_in_guest(${CTEST} --test-dir ${BUILD_DIR} --label-regex ${LABELS} --parallel ${JOBS}
             ${share} --output-on-failure --no-tests=error)
if(NOT output MATCHES "\nctest exit status: 0\n$")
  ctest_failures("${output}")
  message("${console}\nthe tests that did not pass inside ${KIND}:\n${failures}")
  message(FATAL_ERROR "the suite did not pass inside ${KIND}")
endif()
