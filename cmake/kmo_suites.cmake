# Run after a test program links (cmake -P): lists its suites and writes the ctest file
# that makes one entry per suite, named PROGRAM/SUITE and running --gtest_filter=SUITE.*.
# One process per suite instead of per case spares a sanitizer start-up and every
# suite-wide fixture per case, and keeps `ctest -R SUITE` working.
#   EXE, NAME, OUT, DIR, LABEL   the program, its target name, the file to write, the
#                                working folder and the label of its entries
#   LAUNCHER                     what to run the listing under (;-list, may be empty)
#   CASE_TIMEOUT                 seconds a case may take; an entry gets this per case
# Entries measured in cmake/test_costs.txt get their cost from there (cmake/kmo.cmake).
foreach(var EXE NAME OUT DIR LABEL CASE_TIMEOUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "kmo_suites.cmake: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${LAUNCHER} "${EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${DIR}" OUTPUT_VARIABLE listing ERROR_VARIABLE errors
  RESULT_VARIABLE result TIMEOUT 120)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${result}):\n${listing}\n${errors}")
endif()

# Suites are the unindented lines ("Suite." or "Prefix/Suite.  # TypeParam = ..."),
# cases the indented ones below them.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( +#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(count_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND suites)
    math(EXPR count_${suite} "${count_${suite}} + 1")
  endif()
endforeach()

set(out "# Written by cmake/kmo_suites.cmake from ${NAME} --gtest_list_tests\n")
foreach(suite IN LISTS suites)
  set(test "${NAME}/${suite}")
  math(EXPR timeout "${count_${suite}} * ${CASE_TIMEOUT}")
  # Until measured: a short case takes about a fifth of a second.
  math(EXPR tenths "${count_${suite}} * 2")
  math(EXPR whole "${tenths} / 10")
  math(EXPR tenth "${tenths} % 10")
  set(cost "${whole}.${tenth}")
  string(APPEND out
    "add_test([==[${test}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${test}]==] PROPERTIES WORKING_DIRECTORY [==[${DIR}]==] "
    "LABELS [==[${LABEL}]==] TIMEOUT ${timeout} COST ${cost})\n")
endforeach()
if(NOT suites)
  string(APPEND out "add_test([==[${NAME}_HAS_NO_TESTS]==] [==[${NAME}_HAS_NO_TESTS]==])\n")
endif()
# Written only when changed, so that a relink with the same suites touches nothing.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL out)
  file(WRITE "${OUT}" "${out}")
endif()
