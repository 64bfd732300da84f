# SPDX-License-Identifier: MIT
# Debian's default hardening flags, as dpkg-buildflags gives them with
# hardening=+all: stack protector, _FORTIFY_SOURCE, format-string checks,
# read-only relocations and bind-now. The package is built from this tree,
# so the tests run exactly what it ships. The optimisation and debug flags
# stay those of the build type, and the file prefix maps are left out so that
# ccache shares objects between checkouts. The sanitizer build turns this off
# (_FORTIFY_SOURCE needs optimisation).
option(TTS_DEB_BUILDFLAGS "Build with Debian's hardening flags (dpkg-buildflags)" ON)
if(NOT TTS_DEB_BUILDFLAGS)
  return()
endif()

find_program(DPKG_BUILDFLAGS_EXECUTABLE dpkg-buildflags)
if(NOT DPKG_BUILDFLAGS_EXECUTABLE)
  message(FATAL_ERROR "dpkg-buildflags not found: the build needs it (scripts/setup.sh installs dpkg-dev)")
endif()

foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${DPKG_BUILDFLAGS_EXECUTABLE} --get ${kind}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-(O.*|g.*|f(file|debug|macro)-prefix-map=.*)$")
  set(deb_${kind} ${flags})
endforeach()

foreach(flag IN LISTS deb_CPPFLAGS)
  add_compile_options(${flag})
endforeach()
foreach(flag IN LISTS deb_CFLAGS)
  add_compile_options($<$<COMPILE_LANGUAGE:C>:${flag}>)
endforeach()
foreach(flag IN LISTS deb_CXXFLAGS)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:${flag}>)
endforeach()
add_link_options(${deb_LDFLAGS})
message(STATUS "Debian build flags: ${deb_CPPFLAGS} ${deb_CXXFLAGS} ${deb_LDFLAGS}")
