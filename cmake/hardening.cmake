# The hardening of an optimised build, with the flags Debian builds its own packages with:
# dpkg-buildflags with every hardening feature on (DEB_BUILD_MAINT_OPTIONS=hardening=+all), less
# what it gives with every feature off, so that the optimisation and debugging flags stay the
# build type's. On Debian 12 that is the stack protector, FORTIFY (the checked variants of the
# C library's copies and prints), format string checks, and RELRO with BIND_NOW (relocations
# resolved at start and then read-only); the executables are PIE as well.
#
# TALVERO_HARDEN=AUTO (the default) hardens an optimised build without sanitizers: Release, and
# RelWithDebInfo, the default type, which the package test packs. FORTIFY needs optimisation,
# and a sanitizer build keeps the plain library calls its interceptors check.
set(TALVERO_HARDEN AUTO CACHE STRING
    "Hardening flags of dpkg-buildflags: AUTO (optimised builds without sanitizers), ON or OFF")
set_property(CACHE TALVERO_HARDEN PROPERTY STRINGS AUTO ON OFF)

set(talvero_harden ${TALVERO_HARDEN})
if(talvero_harden STREQUAL AUTO)
  set(talvero_harden OFF)
  if(NOT TALVERO_SANITIZE AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    set(talvero_harden ON)
  endif()
endif()
if(talvero_harden AND TALVERO_SANITIZE)
  message(FATAL_ERROR "TALVERO_HARDEN=ON and TALVERO_SANITIZE=${TALVERO_SANITIZE} do not go together")
endif()

# The flags of `kind` (CPPFLAGS, CXXFLAGS, LDFLAGS) that hardening adds, into `out`.
function(talvero_hardening_flags kind out)
  foreach(mode on off)
    if(mode STREQUAL on)
      set(features +all)
    else()
      set(features -all)
    endif()
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=${features}
              ${TALVERO_DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags_${mode} UNIX_COMMAND "${flags}")
  endforeach()
  if(flags_off)
    list(REMOVE_ITEM flags_on ${flags_off})
  endif()
  set(${out} ${flags_on} PARENT_SCOPE)
endfunction()

set(TALVERO_HARDENED OFF)
if(talvero_harden)
  find_program(TALVERO_DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT TALVERO_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "hardening needs dpkg-buildflags (Debian's dpkg-dev: scripts/setup.sh); "
                        "or configure with -DTALVERO_HARDEN=OFF")
  endif()
  talvero_hardening_flags(CPPFLAGS cppflags)
  talvero_hardening_flags(CXXFLAGS cxxflags)
  talvero_hardening_flags(LDFLAGS ldflags)
  add_compile_options(${cppflags} ${cxxflags})
  add_link_options(${ldflags})
  # PIE asked for by name rather than left to the compiler's default.
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  set(TALVERO_HARDENED ON)
  list(JOIN cppflags " " cppflags_text)
  list(JOIN cxxflags " " cxxflags_text)
  list(JOIN ldflags " " ldflags_text)
  message(STATUS "Hardening: ${cppflags_text} ${cxxflags_text} ${ldflags_text} -fPIE -pie")
endif()
