# tts_package(NAME SOURCES ... DEPS ...): a library target tts_NAME with alias
# tts::NAME. Only the repository root is on the include path.
function(tts_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tts_${name} STATIC ${P_SOURCES})
  add_library(tts::${name} ALIAS tts_${name})
  target_include_directories(tts_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(tts_${name} PUBLIC ${P_DEPS})
endfunction()

# tts_test(NAME SOURCES ... DEPS ... [PROPERTIES ...] [LABELS ...]): a
# GoogleTest binary registered with ctest, each of its tests on its own.
# LABELS go to every one of its tests (ctest -L/-LE): "e2e" on the tests that
# start the tts binary (scripts/flaky.sh runs those), "slow" on those ctest
# -LE slow leaves out. They are set from a file of their own, as
# gtest_discover_tests's PROPERTIES cannot carry a list.
function(tts_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;PROPERTIES;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS PROPERTIES ${T_PROPERTIES})
  if(T_LABELS)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(CONFIGURE OUTPUT ${labels_file} CONTENT
      "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n"
      @ONLY)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()
