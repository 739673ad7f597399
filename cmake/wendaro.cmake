# The warnings every target of ours is built with (not the libraries we use): a usage
# requirement of each folder's library, so whatever builds on one of them is warned alike.
add_library(wendaro_warnings INTERFACE)
target_compile_options(wendaro_warnings INTERFACE
  -Wall -Wextra -Wno-unused-parameter
  # g++ 12 takes the recycled frames of Asio's coroutines for a mismatched delete (a false positive).
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)

# One library per source folder (static, or shared under WENDARO_SHARED_LIBS): every .cpp
# directly in the folder but main.cpp, which is the entry of the folder's executable.
# The target is wendaro_ and the folder's path with / as _ (platform/os: wendaro_platform_os).
function(wendaro_library dir)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  string(REPLACE "/" "_" name ${dir})
  set(target wendaro_${name})
  if(sources)
    add_library(${target} ${WENDARO_LIBRARY_KIND} ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARGN} wendaro_warnings)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARGN} wendaro_warnings)
  endif()
endfunction()

# In an optimised tree (the test build) the tests' own code is compiled without optimisation:
# the product's code they call is compiled in its libraries at the product's level, and at -O2
# the tests' sources took twice as long, half the tree's compile time.
set(WENDARO_TEST_CODE_OPTIONS -pthread $<$<NOT:$<CONFIG:Debug>>:-O0>)

# GoogleTest executables, one per source in SOURCES: PREFIX followed by the source's name, linked
# with LINK and GoogleTest's main. Their tests are listed when ctest runs (one ctest test per
# GoogleTest test, named Suite.Name) and labelled LABEL.
# The tests named in TIMING (Suite.Name, or Suite.* for a whole suite) judge real time (deadlines,
# rates, CPU time) and are labelled timing-sensitive as well: scripts/run-tests.sh gives only
# those a second try. A name in TIMING that none of the executables' tests has stops the test
# run, so that a renamed test does not lose its label unnoticed.
# Every test executable compiles with one precompiled header (tests/support/pch), made once by
# the first. They all build with -pthread, which some of them get from GLib's flags anyway: a
# precompiled header is only taken by compilations that define the same macros.
function(wendaro_gtests)
  cmake_parse_arguments(arg "" "PREFIX;LABEL" "SOURCES;LINK;TIMING" ${ARGN})
  if(NOT TARGET wendaro_test_pch)
    add_library(wendaro_test_pch OBJECT ${CMAKE_SOURCE_DIR}/tests/support/pch/test_pch.cpp)
    target_link_libraries(wendaro_test_pch PRIVATE wendaro_platform GTest::gtest GTest::gmock)
    target_compile_options(wendaro_test_pch PRIVATE ${WENDARO_TEST_CODE_OPTIONS})
    target_precompile_headers(wendaro_test_pch PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/pch/test_pch.hpp)
  endif()
  set(targets "")
  foreach(src ${arg_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    set(target ${arg_PREFIX}${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${arg_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_options(${target} PRIVATE ${WENDARO_TEST_CODE_OPTIONS})
    target_precompile_headers(${target} REUSE_FROM wendaro_test_pch)
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 600 LABELS ${arg_LABEL})
    list(APPEND targets ${target})
  endforeach()
  if(NOT arg_TIMING)
    return()
  endif()
  # The discovery leaves each executable's tests in <target>_TESTS once ctest reads the test
  # files; the labels are set after it, from a file of their own (a list of labels cannot pass
  # through the discovery's PROPERTIES).
  list(TRANSFORM targets APPEND _TESTS OUTPUT_VARIABLE lists)
  # A tree that builds only some of the executables (scripts/sanitize.sh) has no tests of the
  # others to label: the check is left to trees that have some.
  list(TRANSFORM lists PREPEND "\${" OUTPUT_VARIABLE values)
  list(TRANSFORM values APPEND "}")
  list(JOIN values "" values)
  list(JOIN lists " " lists)
  set(body "set(discovered \"${values}\")\n")
  foreach(name ${arg_TIMING})
    string(REPLACE "." "[.]" pattern "${name}")
    string(REPLACE "*" ".*" pattern "${pattern}")
    string(APPEND body "set(matched FALSE)\n"
      "foreach(test IN LISTS ${lists})\n"
      "  if(test MATCHES \"^${pattern}$\")\n"
      "    set_tests_properties(\${test} PROPERTIES LABELS \"${arg_LABEL};timing-sensitive\")\n"
      "    set(matched TRUE)\n"
      "  endif()\n"
      "endforeach()\n"
      "if(NOT matched AND NOT \"\${discovered}\" STREQUAL \"\")\n"
      "  message(FATAL_ERROR \"timing-sensitive: no test of ${arg_LABEL} is named ${name}\")\n"
      "endif()\n")
  endforeach()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${arg_LABEL}_timing.cmake)
  file(WRITE ${file} "${body}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# Tests beside each folder: every DIR/tests/*_test.cpp is one GoogleTest executable, named after
# the folder and the file (engine/tests/http_test.cpp: engine_http_test), linked with the
# folder's library and the shared test support, its tests labelled DIR (with / as _). TIMING
# names the tests that judge real time, as wendaro_gtests takes them.
function(wendaro_tests dir)
  cmake_parse_arguments(arg "" "" "TIMING" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/tests/*_test.cpp)
  string(REPLACE "/" "_" lib ${dir})
  wendaro_gtests(PREFIX ${lib}_ LABEL ${lib} SOURCES ${tests} LINK wendaro_${lib} wendaro_testsupport
    TIMING ${arg_TIMING})
endfunction()
