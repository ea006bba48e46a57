# What `cmake --install` puts in place and what `cpack -G DEB` packs: the service binary, its
# systemd units and an example of its settings file. Nothing of the tests, the benchmarks or
# the tools is installed.
include(GNUInstallDirs)

install(TARGETS talvero-api RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The service unit names the binary by its installed path, which is known only when the
# install runs (`cmake --install --prefix`, or the package's /usr), so it is written then.
set(TALVERO_UNIT_DIR lib/systemd/system)
# Each install target (staging directory and prefix) writes its own copy, so that installs to
# two places at once do not share one file.
install(CODE "
  set(TALVERO_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/talvero-api\")
  string(MD5 target \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(unit \"${CMAKE_CURRENT_BINARY_DIR}/units/\${target}/talvero-api.service\")
  configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/deploy/systemd/talvero-api.service.in\"
                 \"\${unit}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${TALVERO_UNIT_DIR}\" TYPE FILE
       FILES \"\${unit}\")
")
install(FILES deploy/systemd/talvero-api.socket DESTINATION ${TALVERO_UNIT_DIR})
# The settings file itself belongs to the operator (/etc/talvero-api/talvero-api.env, beside
# the database password's credential): the package ships only an example of it, so that an
# upgrade never touches the deployment's settings and no file that may hold a secret is ever
# installed readable by all.
install(FILES deploy/systemd/talvero-api.env.example DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME talvero-api)
set(CPACK_PACKAGE_VENDOR "talvero-api maintainers")
set(TALVERO_PACKAGE_MAINTAINER "talvero-api maintainers <maintainers@talvero-api.invalid>"
    CACHE STRING "Maintainer field of the Debian package: name <address>")
set(CPACK_PACKAGE_CONTACT "${TALVERO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "talvero API service: JSON over HTTP, with its systemd units")
set(CPACK_PACKAGE_DESCRIPTION "The talvero API service answers in JSON on TCP port 8081.
systemd runs it hardened, as a user made up at each start, with the database
password handed in as a credential; its socket unit holds the port across
restarts, so that a restart refuses no connection.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The runtime dependencies are read off the libraries the binary links (dpkg-shlibdeps), so
# that they follow the build instead of a list kept by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/deploy/debian/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/deploy/debian/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
