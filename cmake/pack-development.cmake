# Run by cpack once it has made the service's package (CPACK_POST_BUILD_SCRIPTS): makes the dev
# component's package with the same generator settings, and puts it beside the service's (in
# cpack's -B, else where it runs). The inner run works in a folder of its own, since it clears
# its working folder, where the service's package still waits to be moved out.
# Another generator (`cpack -G TGZ`) makes the service's archive alone.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(talvero_work "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/development")
file(REMOVE_RECURSE "${talvero_work}")
execute_process(
  COMMAND "${CPACK_TALVERO_CPACK}" --config "${CPACK_TALVERO_DEV_CONFIG}" -G DEB
          -B "${talvero_work}" -D "CPACK_CMAKE_GENERATOR=${CPACK_CMAKE_GENERATOR}"
  COMMAND_ERROR_IS_FATAL ANY)
file(GLOB talvero_packages "${talvero_work}/*.deb")
file(COPY ${talvero_packages} DESTINATION "${CPACK_PACKAGE_DIRECTORY}")
