# kmo_library(NAME DIR DEPS...): one static library from every .cpp directly in DIR.
function(kmo_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(srcs)
    add_library(${name} ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# kmo_tests(LIB...): one test program per tests/*_test.cpp, linked with the given libraries.
# Files named *_mt_test.cpp hold the threaded cases; the ThreadSanitizer build runs only those.
# tests/support/*.cpp, when present, is shared by every test program of the folder and
# compiled once for all of them.
# The folder's programs share one precompiled header (the test framework, the standard
# headers most suites include and, for suites on Qt, Qt's widgets and test library): it
# belongs to the folder's first program and the others reuse it, so every program of the
# folder must be compiled with the same options (extra definitions are fine).
set(KMO_TEST_PCH_HEADERS <gtest/gtest.h> <gmock/gmock.h>
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib>
  <cstring> <deque> <filesystem> <fstream> <functional> <future> <iostream> <map> <memory>
  <mutex> <optional> <random> <set> <sstream> <string> <thread> <tuple> <unordered_map>
  <utility> <vector>)
set(KMO_TEST_PCH_QT_HEADERS <QtWidgets> <QtTest>)
option(KMO_TEST_PCH "Precompile the test framework's and common headers for the test programs" ON)
# In the sanitizer trees the test programs' own code carries no line tables and
# AddressSanitizer checks it through calls instead of inline sequences: together 12 % of a
# test file's compile time. A report still names every frame's function, an expectation
# still names its file and line, and the libraries under test keep both.
set(KMO_TEST_CODE_OPTIONS "")
if(KMO_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND KMO_TEST_CODE_OPTIONS -g0)
  if(KMO_SANITIZE MATCHES "address")
    list(APPEND KMO_TEST_CODE_OPTIONS "SHELL:-mllvm -asan-instrumentation-with-call-threshold=0")
  endif()
endif()
function(kmo_tests)
  if(NOT KMO_TESTS)
    return()
  endif()
  if(KMO_SANITIZE STREQUAL "thread")
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_mt_test.cpp)
  else()
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  endif()
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(libs ${ARGN} kmo_testing kmo_test_main GTest::gtest GTest::gmock)
  set(headers ${KMO_TEST_PCH_HEADERS})
  if(Qt6::Test IN_LIST ARGN)
    list(APPEND headers ${KMO_TEST_PCH_QT_HEADERS})
  endif()
  set(support_lib "")
  if(support AND tests)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "/" "_" support_lib "kmo_${rel}_test_support")
    add_library(${support_lib} OBJECT ${support})
    target_include_directories(${support_lib} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${support_lib} PRIVATE ${libs})
    target_compile_definitions(${support_lib} PRIVATE KMO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    target_compile_options(${support_lib} PRIVATE ${KMO_TEST_CODE_OPTIONS})
  endif()
  set(owner "")
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    set(exe ${folder}_${base})
    add_executable(${exe} ${src})
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${exe} PRIVATE ${libs} ${support_lib})
    target_compile_definitions(${exe} PRIVATE KMO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    target_compile_options(${exe} PRIVATE ${KMO_TEST_CODE_OPTIONS})
    if(KMO_TEST_PCH)
      if(owner)
        target_precompile_headers(${exe} REUSE_FROM ${owner})
      else()
        target_precompile_headers(${exe} PRIVATE ${headers})
        set(owner ${exe})
      endif()
    endif()
    kmo_register_suites(${exe} ${folder})
  endforeach()
endfunction()

# kmo_register_suites(EXE LABEL): one ctest entry per test suite of EXE (see
# cmake/kmo_suites.cmake), listed when EXE links. A case may take KMO_CASE_TIMEOUT
# seconds: the test main ends a case that takes longer and names it, and the entry's
# ctest time-out is that much per case. Entries run longest first, by the measured
# seconds in cmake/test_costs.txt (scripts/test-costs rewrites it).
set(KMO_CASE_TIMEOUT 300 CACHE STRING "Seconds a test case may run before it counts as hung")
function(kmo_register_suites exe label)
  set(list ${CMAKE_CURRENT_BINARY_DIR}/${exe}_suites.cmake)
  set(launcher "")
  if(KMO_SANITIZE STREQUAL "thread")
    # ThreadSanitizer's shadow layout may need the classic address-space layout.
    find_program(SETARCH setarch)
    if(SETARCH)
      set(launcher ${SETARCH} ${CMAKE_HOST_SYSTEM_PROCESSOR} -R)
    endif()
  endif()
  add_custom_command(TARGET ${exe} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D EXE=$<TARGET_FILE:${exe}> -D NAME=${exe} -D OUT=${list}
      -D DIR=${CMAKE_CURRENT_BINARY_DIR} -D LABEL=${label} -D CASE_TIMEOUT=${KMO_CASE_TIMEOUT}
      "-D LAUNCHER=${launcher}" -P ${PROJECT_SOURCE_DIR}/cmake/kmo_suites.cmake
    BYPRODUCTS ${list} VERBATIM)
  # The measured costs apply at configure time, so a new table needs no relink.
  set(costs ${PROJECT_SOURCE_DIR}/cmake/test_costs.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${costs})
  file(STRINGS ${costs} measured REGEX "^${exe}/")
  string(CONCAT text
    "if(EXISTS [==[${list}]==])\n"
    "  include([==[${list}]==])\n"
    "else()\n"
    "  add_test([==[${exe}_NOT_BUILT]==] [==[${exe}_NOT_BUILT]==])\n"
    "endif()\n")
  foreach(line IN LISTS measured)
    if(line MATCHES "^([^ ]+) ([0-9.]+)$")
      string(APPEND text "set_tests_properties([==[${CMAKE_MATCH_1}]==] PROPERTIES COST ${CMAKE_MATCH_2})\n")
    endif()
  endforeach()
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${exe}_include.cmake)
  file(CONFIGURE OUTPUT ${include} CONTENT "${text}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endfunction()

# kmo_fuzz_instrument(DIR): libFuzzer's coverage instrumentation on every library under DIR,
# for the fuzz targets that link them. The test programs and their support code stay
# uninstrumented: they compile faster without it and never run under libFuzzer.
function(kmo_fuzz_instrument dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC|SHARED|OBJECT)_LIBRARY$"
        AND NOT target MATCHES "_test_support$" AND NOT target STREQUAL "kmo_test_main")
      target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    kmo_fuzz_instrument(${subdir})
  endforeach()
endfunction()

# kmo_unity(DIR): the libraries under DIR compiled as unity builds, a few sources per
# translation unit, so the headers they share are parsed once per batch instead of once
# per file. Files that cannot share a unit (colliding local names) carry
# SKIP_UNITY_BUILD_INCLUSION. The Release tree builds every file on its own, which keeps
# each file's own includes checked.
set(KMO_UNITY_BATCH 16 CACHE STRING "Sources per unity translation unit (KMO_UNITY)")
function(kmo_unity dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC|SHARED|OBJECT)_LIBRARY$")
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KMO_UNITY_BATCH})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    kmo_unity(${subdir})
  endforeach()
endfunction()

# clang checks a library's lock annotations (GUARDED_BY, REQUIRES, EXCLUDES on the
# capability-annotated locks of core/base/FThreadSafety.h and FTypeThread.h) in its own
# sources; a violation fails the build. Other compilers ignore the annotations.
function(kmo_thread_safety target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety -Werror=thread-safety)
  endif()
endfunction()
