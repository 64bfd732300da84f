# SPDX-License-Identifier: MIT
# tts_package(NAME SOURCES ... DEPS ...): a library target tts_NAME with alias
# tts::NAME (a header-only one when there are no SOURCES). Only the
# repository root is on the include path. Its sources join the thread-safety
# check (tts_thread_safety_tests).
function(tts_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  if(P_SOURCES)
    add_library(tts_${name} STATIC ${P_SOURCES})
    target_include_directories(tts_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(tts_${name} PUBLIC ${P_DEPS})
    tts_thread_safety_sources(${name} ${P_SOURCES})
  else()
    add_library(tts_${name} INTERFACE)
    target_include_directories(tts_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(tts_${name} INTERFACE ${P_DEPS})
  endif()
  add_library(tts::${name} ALIAS tts_${name})
endfunction()

# tts_test(NAME SOURCES ... DEPS ... [PROPERTIES ...] [LABELS ...]): a
# GoogleTest binary registered with ctest, each of its tests on its own.
# LABELS go to every one of its tests (ctest -L/-LE): "e2e" on the tests that
# start the tts binary (scripts/flaky.sh runs those), "slow" on those ctest
# -LE slow leaves out. They are set from a file of their own, as
# gtest_discover_tests's PROPERTIES cannot carry a list. Without TTS_TESTS
# the binary is declared outside "all" and registered nowhere.
function(tts_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;PROPERTIES;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(NOT TTS_TESTS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS PROPERTIES ${T_PROPERTIES})
  if(T_LABELS)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(CONFIGURE OUTPUT ${labels_file} CONTENT
      "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n"
      @ONLY)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()

# clang's thread-safety analysis: state a lock guards carries TTS_GUARDED_BY
# (pkg/sync/sync.h), and a syntax-only clang pass with -Wthread-safety
# -Werror over every source of the service, its packages and the engines
# proves it is only touched under its lock. make test turns it on; each
# group of sources is a test of its own (thread_safety_<group>), so that
# ctest runs them side by side.
option(TTS_THREAD_SAFETY_CHECK "Check the lock annotations of every source with clang (tests)" OFF)

# tts_thread_safety_sources(GROUP FILE ...): adds the files (relative to the
# calling directory) to the check's group.
function(tts_thread_safety_sources group)
  set(files)
  foreach(f ${ARGN})
    get_filename_component(f ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND files ${f})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY TTS_THREAD_SAFETY_GROUPS ${group})
  set_property(GLOBAL APPEND PROPERTY TTS_THREAD_SAFETY_${group} ${files})
endfunction()

# Called once, after every directory has added its sources.
function(tts_thread_safety_tests)
  if(NOT TTS_THREAD_SAFETY_CHECK)
    return()
  endif()
  find_program(TTS_CLANGXX NAMES clang++ clang++-14 REQUIRED)
  # libxml2 keeps its headers outside the compiler's default path.
  set(system_includes)
  foreach(dir ${LIBXML2_INCLUDE_DIRS})
    list(APPEND system_includes -isystem ${dir})
  endforeach()
  get_property(groups GLOBAL PROPERTY TTS_THREAD_SAFETY_GROUPS)
  list(REMOVE_DUPLICATES groups)
  foreach(group ${groups})
    get_property(files GLOBAL PROPERTY TTS_THREAD_SAFETY_${group})
    list(REMOVE_DUPLICATES files)
    add_test(NAME thread_safety_${group}
      COMMAND ${TTS_CLANGXX} -std=c++20 -fsyntax-only -Wthread-safety -Werror -I${PROJECT_SOURCE_DIR}
        ${system_includes} ${files})
  endforeach()
endfunction()
