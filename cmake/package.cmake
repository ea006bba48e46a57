# What `cmake --install` puts in place and what `cpack -G DEB` packs: the service binary, its
# systemd units (with templates for more ports), its manual page, an example of its settings
# file, and the package's copyright, changelog and README. Nothing of the tests, the benchmarks or
# the tools is installed.
include(GNUInstallDirs)

install(TARGETS talvero-api RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The service units name the binary, and every unit its documentation, by their installed
# paths, which are known only when the install runs (`cmake --install --prefix`, or the
# package's /usr), so the units are written then.
set(TALVERO_UNIT_DIR lib/systemd/system)
set(TALVERO_UNITS talvero-api.service talvero-api.socket talvero-api@.service talvero-api@.socket)
# Each install target (staging directory and prefix) writes its own copy, so that installs to
# two places at once do not share one file.
install(CODE "
  set(TALVERO_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/talvero-api\")
  set(TALVERO_DOC_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  string(MD5 target \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  foreach(name ${TALVERO_UNITS})
    set(source \"${CMAKE_CURRENT_SOURCE_DIR}/deploy/systemd/\${name}\")
    if(NOT EXISTS \"\${source}\")
      set(source \"\${source}.in\")
    endif()
    set(unit \"${CMAKE_CURRENT_BINARY_DIR}/units/\${target}/\${name}\")
    configure_file(\"\${source}\" \"\${unit}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${TALVERO_UNIT_DIR}\" TYPE FILE
         FILES \"\${unit}\")
  endforeach()
")
install(FILES deploy/systemd/talvero-api.env.example DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The package's own documents: the copyright, the README the units point to, the changelog
# and the manual page. The package is native (its packaging is part of this source), so its
# version is the release number alone and its Debian changelog is changelog.gz; the top entry
# is of this release.
install(FILES deploy/debian/copyright README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(STRINGS deploy/debian/changelog TALVERO_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT TALVERO_CHANGELOG_TOP MATCHES "^talvero-api \\(${PROJECT_VERSION}\\) ")
  message(WARNING "deploy/debian/changelog: the top entry is not of release ${PROJECT_VERSION}: "
                  "add one for it")
endif()
# The date of that entry stands for the build's in the manual page, so that it stays the same
# from one build of the same source to the next; gzip -n leaves out the name and time stamp.
execute_process(COMMAND dpkg-parsechangelog -l ${CMAKE_CURRENT_SOURCE_DIR}/deploy/debian/changelog
                        -S Timestamp
                OUTPUT_VARIABLE TALVERO_CHANGELOG_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
find_program(TALVERO_HELP2MAN help2man REQUIRED)
find_program(TALVERO_GZIP gzip REQUIRED)
set(TALVERO_PACKAGE_DOCS ${CMAKE_CURRENT_BINARY_DIR}/package)
add_custom_command(
  OUTPUT ${TALVERO_PACKAGE_DOCS}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/deploy/debian/changelog
          ${TALVERO_PACKAGE_DOCS}/changelog
  COMMAND ${TALVERO_GZIP} -9nf ${TALVERO_PACKAGE_DOCS}/changelog
  DEPENDS deploy/debian/changelog
  COMMENT "Compressing the changelog")
# The manual page is talvero-api --help as help2man lays it out, with the files and references
# of deploy/debian/talvero-api.h2m. The version is the release number alone: --version also
# names the source revision, which would make every build's page another.
add_custom_command(
  OUTPUT ${TALVERO_PACKAGE_DOCS}/talvero-api.8.gz
  COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${TALVERO_CHANGELOG_EPOCH}
          ${TALVERO_HELP2MAN} --no-info --section=8 --version-string=${PROJECT_VERSION}
          "--name=the talvero API service: JSON over HTTP"
          --include=${CMAKE_CURRENT_SOURCE_DIR}/deploy/debian/talvero-api.h2m
          --output=${TALVERO_PACKAGE_DOCS}/talvero-api.8 $<TARGET_FILE:talvero-api>
  COMMAND ${TALVERO_GZIP} -9nf ${TALVERO_PACKAGE_DOCS}/talvero-api.8
  DEPENDS talvero-api deploy/debian/talvero-api.h2m
  COMMENT "Writing the manual page from talvero-api --help"
  VERBATIM)
add_custom_target(talvero_package_docs ALL DEPENDS ${TALVERO_PACKAGE_DOCS}/changelog.gz
                                                  ${TALVERO_PACKAGE_DOCS}/talvero-api.8.gz)
install(FILES ${TALVERO_PACKAGE_DOCS}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${TALVERO_PACKAGE_DOCS}/talvero-api.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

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
