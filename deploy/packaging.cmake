# SPDX-License-Identifier: Apache-2.0
# Install rules for everything an operator needs beside the binary, and the
# Debian package built from them:
#   cmake --install build --prefix /usr/local
#   (cd build && cpack -G DEB)      -> build/dbupdate_<version>_<arch>.deb
# The binary's own rule is in the top-level CMakeLists.txt.

include(GNUInstallDirs)

set(DBUPDATE_DEPLOY_DIR ${CMAKE_CURRENT_LIST_DIR})

# Unit directory, relative to the prefix; on Debian 12 /lib is /usr/lib.
set(DBUPDATE_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd units are installed, relative to the install prefix")

# Debian ships man pages compressed with gzip -9n (no name, no time stamp, so
# the package is reproducible); without gzip the page goes in as it is.
find_program(DBUPDATE_GZIP gzip)
if(DBUPDATE_GZIP)
  set(DBUPDATE_MAN_PAGE ${PROJECT_BINARY_DIR}/deploy/dbupdate.1.gz)
  add_custom_command(OUTPUT ${DBUPDATE_MAN_PAGE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/deploy
    COMMAND ${DBUPDATE_GZIP} -9n -c ${DBUPDATE_DEPLOY_DIR}/dbupdate.1 > ${DBUPDATE_MAN_PAGE}
    DEPENDS ${DBUPDATE_DEPLOY_DIR}/dbupdate.1
    COMMENT "Compressing the man page dbupdate(1)"
    VERBATIM)
  # Debian wants the package's changelog beside its other documents, compressed.
  set(DBUPDATE_CHANGELOG ${PROJECT_BINARY_DIR}/deploy/changelog.gz)
  add_custom_command(OUTPUT ${DBUPDATE_CHANGELOG}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/deploy
    COMMAND ${DBUPDATE_GZIP} -9n -c ${DBUPDATE_DEPLOY_DIR}/changelog > ${DBUPDATE_CHANGELOG}
    DEPENDS ${DBUPDATE_DEPLOY_DIR}/changelog
    VERBATIM)
  add_custom_target(dbupdate_man_page ALL DEPENDS ${DBUPDATE_MAN_PAGE} ${DBUPDATE_CHANGELOG})
else()
  set(DBUPDATE_MAN_PAGE ${DBUPDATE_DEPLOY_DIR}/dbupdate.1)
  set(DBUPDATE_CHANGELOG ${DBUPDATE_DEPLOY_DIR}/changelog)
endif()

install(FILES ${DBUPDATE_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${DBUPDATE_DEPLOY_DIR}/dbupdate.service ${DBUPDATE_DEPLOY_DIR}/dbupdate.timer
              ${DBUPDATE_DEPLOY_DIR}/dbupdate-failure-notice@.service
        DESTINATION ${DBUPDATE_SYSTEMD_UNIT_DIR})
# The units' helper scripts. The units name them by their absolute path under
# /usr/libexec, as they name /usr/bin/dbupdate.
install(PROGRAMS ${DBUPDATE_DEPLOY_DIR}/dbupdate-run-metrics
        DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/dbupdate RENAME run-metrics)
install(PROGRAMS ${DBUPDATE_DEPLOY_DIR}/dbupdate-failure-notice
        DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/dbupdate RENAME failure-notice)
# The failure notice's system user; the package's postinst creates it
# (after `cmake --install`, run systemd-sysusers).
install(FILES ${DBUPDATE_DEPLOY_DIR}/dbupdate.sysusers
        DESTINATION lib/sysusers.d RENAME dbupdate.conf)
install(FILES ${DBUPDATE_DEPLOY_DIR}/schema.sql ${DBUPDATE_DEPLOY_DIR}/env.example ${DBUPDATE_CHANGELOG}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package. The units are installed but not enabled: the timer needs
# /etc/dbupdate/dbupdate.env first, which only the operator can write.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dbupdate)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "dbupdate developers")
set(DBUPDATE_PACKAGE_MAINTAINER "dbupdate developers <dbupdate@example.org>" CACHE STRING
    "Maintainer field of the Debian package (name <address>)")
set(CPACK_PACKAGE_CONTACT ${DBUPDATE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${DBUPDATE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "rebuild a MySQL table of phishing domains from a feed")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "dbupdate is a one-shot job that empties the MySQL table phish, inserts two\n"
    "fixed seed rows and then one row for every domain that the phishing-domain\n"
    "feed service lists, reporting each step on standard output. It reads its\n"
    "connection settings from a .env file in its working directory.\n"
    "\n"
    "The package holds the program, its man page, a sandboxed systemd service\n"
    "with a daily timer (not enabled) that retries a failed run, a failure\n"
    "notice (journal and mail), a metrics textfile for a scraper, the table\n"
    "schema and an example .env.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries the binary links (libcurl4, libssl3, zlib1g, libc6,
# libstdc++6) become Depends, with the versions dpkg-shlibdeps reads off them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "default-mysql-server | virtual-mysql-server")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# CPack names a control file by its file name.
configure_file(${DBUPDATE_DEPLOY_DIR}/dbupdate.postinst ${PROJECT_BINARY_DIR}/deploy/debian/postinst COPYONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deploy/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Directories are root-owned and 0755, whatever the umask of the build.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)

if(DBUPDATE_BUILD_TESTS)
  include(${DBUPDATE_DEPLOY_DIR}/tests.cmake)
endif()
