# The API reference: Doxygen over the public headers, as the repository's Doxyfile says.
# `cmake --build build --target reference` writes it into docs/reference of the build tree, and
# the test reference_test builds it with warnings as errors, so that a public name without a
# contract comment, or a comment that Doxygen cannot read or that refers to nothing, fails the
# tests. The reference is the same whatever the code is compiled with, so only a build without
# sanitizers runs that test unless told otherwise.
find_package(Doxygen)
if(TALVERO_SANITIZE)
  set(talvero_reference_test_default OFF)
else()
  set(talvero_reference_test_default ON)
endif()
option(TALVERO_REFERENCE_TEST "Build the API reference as a test, with warnings as errors (needs doxygen)"
       ${talvero_reference_test_default})

# The build's own Doxyfile: the repository's, with this tree's output folder. Doxygen runs in the
# source folder, where the Doxyfile's relative paths start.
set(TALVERO_REFERENCE_DOXYFILE ${CMAKE_CURRENT_BINARY_DIR}/Doxyfile)
file(CONFIGURE OUTPUT ${TALVERO_REFERENCE_DOXYFILE} CONTENT
"# Written by cmake/reference.cmake: the repository's Doxyfile, with this build tree's output.
@INCLUDE               = \"${CMAKE_CURRENT_SOURCE_DIR}/Doxyfile\"
PROJECT_NUMBER         = ${PROJECT_VERSION}
OUTPUT_DIRECTORY       = \"${CMAKE_CURRENT_BINARY_DIR}/docs\"
")

if(DOXYGEN_FOUND)
  add_custom_target(reference
    COMMAND ${DOXYGEN_EXECUTABLE} ${TALVERO_REFERENCE_DOXYFILE}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    COMMENT "Building the API reference into ${CMAKE_CURRENT_BINARY_DIR}/docs/reference"
    VERBATIM)
endif()

if(TALVERO_BUILD_TESTS AND TALVERO_REFERENCE_TEST)
  if(NOT DOXYGEN_FOUND)
    message(FATAL_ERROR "doxygen is not installed: run scripts/setup.sh, or configure with "
                        "-DTALVERO_REFERENCE_TEST=OFF")
  endif()
  add_test(NAME reference_test COMMAND ${DOXYGEN_EXECUTABLE} ${TALVERO_REFERENCE_DOXYFILE}
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  # The exit status fails on any warning about the headers; a warning about the settings
  # themselves fails it too.
  set_tests_properties(reference_test PROPERTIES LABELS docs FAIL_REGULAR_EXPRESSION "warning:|error:")
endif()
