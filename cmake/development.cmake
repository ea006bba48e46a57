# The framework as a CMake package for services of other teams: `cmake --install <build>
# --component dev` puts the public headers under include/talvero (their include paths stay
# "core/router/router.h", ...), the static libraries under lib/talvero, and the package's
# configuration under lib/cmake/talvero, so that `find_package(talvero CONFIG REQUIRED)` gives
# imported targets: one per package (talvero::platform_server, talvero::core_router, ...), and
# talvero::platform, talvero::core and talvero::curl for all of a layer. The rules belong to the
# dev component alone: a plain install, and the service's package, hold none of it.
include(CMakePackageConfigHelpers)

set(TALVERO_DEV_COMPONENT dev)
set(TALVERO_DEV_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/talvero)
set(TALVERO_DEV_LIBRARY_DIR ${CMAKE_INSTALL_LIBDIR}/talvero)
set(TALVERO_DEV_CONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/talvero)
# The testkit's own files (a build with the tests installs it; see tests/CMakeLists.txt).
set(TALVERO_DEV_TESTKIT_DIR ${CMAKE_INSTALL_DATADIR}/talvero)

set(TALVERO_PLATFORM_TARGETS
  platform_result platform_version platform_fmt platform_log platform_env platform_memory
  platform_utf8 platform_text platform_json platform_url platform_http platform_metrics
  platform_server platform_form platform_sql platform_lifecycle)
set(TALVERO_CORE_TARGETS
  core_router core_request core_response core_scope core_errorHandler core_database core_admin)

# One target for each layer, as a service names what it builds on.
add_library(talvero_platform INTERFACE)
target_link_libraries(talvero_platform INTERFACE ${TALVERO_PLATFORM_TARGETS})
add_library(talvero_core INTERFACE)
target_link_libraries(talvero_core INTERFACE ${TALVERO_CORE_TARGETS} talvero_platform)
add_library(talvero_curl INTERFACE)
target_link_libraries(talvero_curl INTERFACE src_curl)
set_target_properties(talvero_platform PROPERTIES EXPORT_NAME platform)
set_target_properties(talvero_core PROPERTIES EXPORT_NAME core)
set_target_properties(talvero_curl PROPERTIES EXPORT_NAME curl)

install(TARGETS ${TALVERO_PLATFORM_TARGETS} ${TALVERO_CORE_TARGETS} src_curl
                talvero_platform talvero_core talvero_curl
        EXPORT talveroTargets
        ARCHIVE DESTINATION ${TALVERO_DEV_LIBRARY_DIR}
        COMPONENT ${TALVERO_DEV_COMPONENT} EXCLUDE_FROM_ALL)
# talvero_strip_dev_libraries(): a stripped install (the package's) drops the libraries'
# debugging sections and the compiler's name (.comment), as Debian wants of a static library;
# the notes stay, since without the stack's the stack would be made executable. A deterministic
# archive keeps one build's package the same. Called last: the install steps run in the order
# they are declared, and the tests' folder adds the testkit's libraries.
function(talvero_strip_dev_libraries)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      file(GLOB libraries \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${TALVERO_DEV_LIBRARY_DIR}/*.a\")
      foreach(library \${libraries})
        execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --remove-section=.comment
                                --enable-deterministic-archives
                                \"\${library}\" COMMAND_ERROR_IS_FATAL ANY)
      endforeach()
    endif()
  " COMPONENT ${TALVERO_DEV_COMPONENT} EXCLUDE_FROM_ALL)
endfunction()
# Every header of the three trees: a public header may include a private one of its package.
foreach(tree core platform src/lib/curl)
  install(DIRECTORY ${tree}/ DESTINATION ${TALVERO_DEV_INCLUDE_DIR}/${tree}
          COMPONENT ${TALVERO_DEV_COMPONENT} EXCLUDE_FROM_ALL
          FILES_MATCHING PATTERN "*.h")
endforeach()
install(EXPORT talveroTargets NAMESPACE talvero:: DESTINATION ${TALVERO_DEV_CONFIG_DIR}
        COMPONENT ${TALVERO_DEV_COMPONENT} EXCLUDE_FROM_ALL)

configure_package_config_file(cmake/talveroConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/development/talveroConfig.cmake
  INSTALL_DESTINATION ${TALVERO_DEV_CONFIG_DIR}
  PATH_VARS TALVERO_DEV_TESTKIT_DIR)
# Before 1.0 a minor release may change the interface.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/development/talveroConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/development/talveroConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/development/talveroConfigVersion.cmake
        DESTINATION ${TALVERO_DEV_CONFIG_DIR}
        COMPONENT ${TALVERO_DEV_COMPONENT} EXCLUDE_FROM_ALL)

# The dev component's own package documents, as Debian wants them of every package.
set(TALVERO_DEV_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/talvero-api-dev)
install(FILES deploy/debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/package/changelog.gz
        DESTINATION ${TALVERO_DEV_DOC_DIR}
        COMPONENT ${TALVERO_DEV_COMPONENT} EXCLUDE_FROM_ALL)

# The dev component's .deb, talvero-api-dev, made beside the service's by the same `cpack -G
# DEB`: once the service's package is made, cmake/pack-development.cmake runs cpack again on
# CPackDevConfig.cmake, the service's configuration with the dev component and its own fields.
set(TALVERO_DEV_DEPENDS
  "libboost-dev (>= 1.74), libcurl4-openssl-dev | libcurl-dev, libmariadb-dev, libre2-dev,"
  " rapidjson-dev, zlib1g-dev, pkg-config | pkgconf")
string(JOIN "" TALVERO_DEV_DEPENDS ${TALVERO_DEV_DEPENDS})
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/CPackDevConfig.cmake @ONLY CONTENT [[
# Written by cmake/development.cmake: the service's package configuration, for the dev component.
include("@CMAKE_CURRENT_BINARY_DIR@/CPackConfig.cmake")
set(CPACK_PACKAGE_NAME talvero-api-dev)
set(CPACK_PACKAGE_FILE_NAME talvero-api-dev-@PROJECT_VERSION@-Linux)
set(CPACK_INSTALL_CMAKE_PROJECTS "@CMAKE_CURRENT_BINARY_DIR@;@PROJECT_NAME@;@TALVERO_DEV_COMPONENT@;/")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "talvero framework: headers, static libraries and CMake package")
set(CPACK_PACKAGE_DESCRIPTION "The framework that the talvero API service is built on, for services of
their own: its HTTP/1.1 server, router, JSON, settings, logging, metrics, admin
listener and outbound HTTP client, as static libraries with their headers and a
CMake package (find_package(talvero)) of imported targets.")
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "@TALVERO_DEV_DEPENDS@")
# What talvero::testkit needs, when the package holds it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libgtest-dev, mariadb-server, mariadb-client")
unset(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA)
set(CPACK_POST_BUILD_SCRIPTS "")
]])
set(CPACK_TALVERO_DEV_CONFIG ${CMAKE_CURRENT_BINARY_DIR}/CPackDevConfig.cmake)
set(CPACK_TALVERO_CPACK ${CMAKE_CPACK_COMMAND})
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/pack-development.cmake)
