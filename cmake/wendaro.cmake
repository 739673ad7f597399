# The warnings every target of ours is built with (not the libraries we use): a usage
# requirement of each folder's library, so whatever builds on one of them is warned alike.
add_library(wendaro_warnings INTERFACE)
target_compile_options(wendaro_warnings INTERFACE
  -Wall -Wextra -Wno-unused-parameter
  # g++ 12 takes the recycled frames of Asio's coroutines for a mismatched delete (a false positive).
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)

# One static library per source folder: every .cpp directly in the folder but main.cpp,
# which is the entry of the folder's executable.
# The target is wendaro_ and the folder's path with / as _ (platform/os: wendaro_platform_os).
function(wendaro_library dir)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  string(REPLACE "/" "_" name ${dir})
  set(target wendaro_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARGN} wendaro_warnings)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARGN} wendaro_warnings)
  endif()
endfunction()

# Tests beside each folder: every DIR/tests/*_test.cpp is one GoogleTest executable,
# linked with the folder's library and the shared test support, its tests labelled DIR.
# The executables named after TIMING (NAME for DIR/tests/NAME_test.cpp) hold tests that judge
# real time (deadlines, rates, CPU time) and are also labelled timing-sensitive: scripts/test.sh
# gives only those a second try.
function(wendaro_tests dir)
  cmake_parse_arguments(arg "" "" "TIMING" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/tests/*_test.cpp)
  string(REPLACE "/" "_" lib ${dir})
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    set(target ${lib}_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE wendaro_${lib} wendaro_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 600 LABELS ${lib})
    string(REGEX REPLACE "_test$" "" short ${name})
    if(short IN_LIST arg_TIMING)
      wendaro_label_timing_sensitive(${target} ${lib})
    endif()
  endforeach()
endfunction()

# Adds the label timing-sensitive to every test found in `target`, after the discovery has run
# (its list of tests exists only then; a list of labels cannot pass through the discovery).
function(wendaro_label_timing_sensitive target first_label)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${file} "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${first_label};timing-sensitive\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
