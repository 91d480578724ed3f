# Runs the test suite inside another kernel (see run_in_guest.cmake): every
# test of LABELS in BUILD_DIR must pass or skip there. The tests learn the
# implementation from the name guest-run gives them, and expect what it was
# measured to do otherwise than Linux.
#   KIND, PROGRAM, GUEST, WORK_DIR, SECONDS, POWER_OFF  as run_in_guest.cmake says
#   CTEST         ctest
#   BUILD_DIR     the build tree whose tests run
#   LABELS        the labels they have, a CTest regular expression
#   JOBS          how many run at once
#   SPLIT_LABELS  labels, a CTest regular expression, of the tests that
#   SPLIT         N,M: are split between M kernels: of those, only the N-th
#                 of every M runs here (optional, both or neither)
#   SHARE         N,M: the N-th of every M tests only, for M guests at once
#                 (optional)
foreach(variable CTEST BUILD_DIR LABELS JOBS)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

# The numbers of the tests of `labels`, in ctest's order.
function(test_numbers labels result)
  execute_process(COMMAND ${CTEST} --test-dir ${BUILD_DIR} --show-only --label-regex ${labels}
    OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "listing the tests of ${labels} in ${BUILD_DIR} failed:\n${listing}")
  endif()
  string(REGEX MATCHALL "Test +#[0-9]+:" entries "${listing}")
  set(numbers "")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "Test +#([0-9]+):" "\\1" number "${entry}")
    list(APPEND numbers ${number})
  endforeach()
  set(${result} ${numbers} PARENT_SCOPE)
endfunction()

# Of `numbers`, the N-th of every M, for `share` N,M.
function(every_mth numbers share result)
  string(REPLACE "," ";" share "${share}")
  list(GET share 0 first)
  list(GET share 1 every)
  set(kept "")
  set(index 0)
  foreach(number IN LISTS numbers)
    math(EXPR place "${index} % ${every} + 1")
    if(place EQUAL first)
      list(APPEND kept ${number})
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  set(${result} ${kept} PARENT_SCOPE)
endfunction()

test_numbers("${LABELS}" chosen)
if(DEFINED SPLIT)
  test_numbers("${SPLIT_LABELS}" split_tests)
  every_mth("${split_tests}" "${SPLIT}" kept_here)
  list(REMOVE_ITEM split_tests ${kept_here})
  if(split_tests)
    list(REMOVE_ITEM chosen ${split_tests})
  endif()
endif()
if(DEFINED SHARE)
  every_mth("${chosen}" "${SHARE}" chosen)
endif()
if(NOT chosen)
  message(FATAL_ERROR "no test of ${LABELS} in ${BUILD_DIR} is left to run here")
endif()
list(LENGTH chosen count)
message("${KIND} runs ${count} tests of ${LABELS}")
# By number: an empty range, then the tests themselves. With no other
# selection: beside --label-regex, ctest counts the numbers among the
# tests of those labels alone, not as it lists them.
list(JOIN chosen "," numbers)
# ctest keeps its logs in the tree it runs. A guest that writes to this
# machine's own files writes them to a layer of its own, so that guests at
# once, and the ctest that started them, keep theirs apart.
file(MAKE_DIRECTORY ${BUILD_DIR}/Testing)
set(GUEST_OWN ${BUILD_DIR}/Testing)
include(${CMAKE_CURRENT_LIST_DIR}/run_in_guest.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/ctest_failures.cmake)
run_in_guest(${CTEST} --test-dir ${BUILD_DIR} --parallel ${JOBS}
             --tests-information 0,0,0,${numbers} --output-on-failure --no-tests=error)
if(NOT output MATCHES "\nctest exit status: 0\n$")
  ctest_failures("${output}")
  message("${console}\nthe tests that did not pass inside ${KIND}:\n${failures}")
  message(FATAL_ERROR "the suite did not pass inside ${KIND}")
endif()
# Exactly the tests chosen here ran there.
if(NOT output MATCHES "tests failed out of ${count}\n")
  message(FATAL_ERROR "${KIND} was to run ${count} tests, and ctest ran another number:\n${output}")
endif()
