# SPDX-License-Identifier: MIT
# tts_package(NAME SOURCES ... DEPS ...): a library target tts_NAME with alias
# tts::NAME. Only the repository root is on the include path.
function(tts_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tts_${name} STATIC ${P_SOURCES})
  add_library(tts::${name} ALIAS tts_${name})
  target_include_directories(tts_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(tts_${name} PUBLIC ${P_DEPS})
endfunction()

# tts_test(NAME SOURCES ... DEPS ...): a GoogleTest binary registered with ctest.
function(tts_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${T_PROPERTIES})
endfunction()
