# Writes the CTest entries of a GoogleTest binary, one per test suite: run after each link
# of the binary (cmake -P), from the binary's own --gtest_list_tests.
#   -D BIN=       the test binary
#   -D OUT=       the CTest file to write
#   -D WORKDIR=   the folder the entries run in
#   -D LABELS=    their labels
#   -D ENV=       their environment, entries separated by "|"
# Each entry is named after its suite and runs `BIN --gtest_filter=Suite.*`: a failing test
# is named in the entry's output, and runs alone with `--gtest_filter=Suite.Test`.
execute_process(COMMAND ${BIN} --gtest_list_tests
  WORKING_DIRECTORY ${WORKDIR}
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 300)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${BIN} --gtest_list_tests failed (${status}):\n${listing}\n${errors}")
endif()
# A parameter's printed value may hold a ";", a list separator to CMake.
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
string(REPLACE "|" ";" env "${ENV}")
set(script "# Generated from ${BIN} --gtest_list_tests; do not edit.\n")
set(count 0)
foreach(line IN LISTS lines)
  # A suite's line starts in the first column and ends with its dot, before any comment
  # ("Typed/0.  # TypeParam = int"); its tests follow, indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND script
      "add_test([==[${suite}]==] [==[${BIN}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==]"
      " LABELS [==[${LABELS}]==] ENVIRONMENT [==[${env}]==])\n")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${BIN} lists no test suite:\n${listing}")
endif()
file(WRITE "${OUT}.new" "${script}")
file(RENAME "${OUT}.new" "${OUT}")
