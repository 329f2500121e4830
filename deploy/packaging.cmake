# SPDX-License-Identifier: Apache-2.0
# Install rules for everything an operator needs beside the binary:
#   cmake --install build --prefix /usr/local
# The Debian package (debian/, `dpkg-buildpackage -b`) is built from these
# same rules. The binary's own rule is in the top-level CMakeLists.txt.

include(GNUInstallDirs)

set(DBUPDATE_DEPLOY_DIR ${CMAKE_CURRENT_LIST_DIR})

# Unit directory: relative to the install prefix (so /usr/local/lib/systemd/system
# for a local install, a directory systemd reads), or absolute; the package
# build sets /lib/systemd/system, where bookworm's packages keep their units.
set(DBUPDATE_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd units are installed, relative to the install prefix or absolute")

# Man pages go in compressed with gzip -9n (no name, no time stamp, so that a
# package is reproducible); without gzip the page goes in as it is.
find_program(DBUPDATE_GZIP gzip)
if(DBUPDATE_GZIP)
  set(DBUPDATE_MAN_PAGE ${PROJECT_BINARY_DIR}/deploy/dbupdate.1.gz)
  add_custom_command(OUTPUT ${DBUPDATE_MAN_PAGE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/deploy
    COMMAND ${DBUPDATE_GZIP} -9n -c ${DBUPDATE_GENERATED_MAN_PAGE} > ${DBUPDATE_MAN_PAGE}
    DEPENDS ${DBUPDATE_GENERATED_MAN_PAGE}
    COMMENT "Compressing the man page dbupdate(1)"
    VERBATIM)
  add_custom_target(dbupdate_man_page ALL DEPENDS ${DBUPDATE_MAN_PAGE})
  add_dependencies(dbupdate_man_page dbupdate_man_page_source)
else()
  set(DBUPDATE_MAN_PAGE ${DBUPDATE_GENERATED_MAN_PAGE})
endif()

install(FILES ${DBUPDATE_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The units' helper scripts, under the prefix's libexec/dbupdate.
install(PROGRAMS ${DBUPDATE_DEPLOY_DIR}/dbupdate-run-metrics
        DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/dbupdate RENAME run-metrics)
install(PROGRAMS ${DBUPDATE_DEPLOY_DIR}/dbupdate-failure-notice
        DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/dbupdate RENAME failure-notice)
install(PROGRAMS ${DBUPDATE_DEPLOY_DIR}/dbupdate-scheduled-run
        DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/dbupdate RENAME scheduled-run)
# The metrics step's file writer, which run-metrics runs from its own
# directory.
install(TARGETS dbupdate_metrics_file RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/dbupdate)
install(PROGRAMS ${DBUPDATE_DEPLOY_DIR}/dbupdate-readable-files
        DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/dbupdate RENAME readable-files)
# The check's unit, written from its template and the job's unit, whose
# sandbox it shares (deploy/check-unit.cmake).
set(DBUPDATE_CHECK_UNIT ${PROJECT_BINARY_DIR}/deploy/dbupdate-check.service)
add_custom_command(OUTPUT ${DBUPDATE_CHECK_UNIT}
  COMMAND ${CMAKE_COMMAND} -DJOB_UNIT=${DBUPDATE_DEPLOY_DIR}/dbupdate.service
          -DTEMPLATE=${DBUPDATE_DEPLOY_DIR}/dbupdate-check.service.in -DOUTPUT=${DBUPDATE_CHECK_UNIT}
          -P ${DBUPDATE_DEPLOY_DIR}/check-unit.cmake
  DEPENDS ${DBUPDATE_DEPLOY_DIR}/dbupdate.service ${DBUPDATE_DEPLOY_DIR}/dbupdate-check.service.in
          ${DBUPDATE_DEPLOY_DIR}/check-unit.cmake
  COMMENT "Writing dbupdate-check.service"
  VERBATIM)
add_custom_target(dbupdate_check_unit ALL DEPENDS ${DBUPDATE_CHECK_UNIT})
# The units name the binary and the helper scripts by absolute path. The
# files in deploy/ carry the package's paths (/usr/bin, /usr/libexec); the
# install step writes them for the prefix in force at install time, which
# `cmake --install --prefix` may change after configuring.
install(CODE "
  set(DBUPDATE_UNIT_SOURCES \"${DBUPDATE_DEPLOY_DIR}/dbupdate.service;${DBUPDATE_DEPLOY_DIR}/dbupdate.timer;${DBUPDATE_DEPLOY_DIR}/dbupdate-scheduled.service;${DBUPDATE_DEPLOY_DIR}/dbupdate-failure-notice@.service;${DBUPDATE_CHECK_UNIT}\")
  set(DBUPDATE_UNIT_STAGE \"${PROJECT_BINARY_DIR}/deploy/units\")
  set(DBUPDATE_UNIT_DIR \"${DBUPDATE_SYSTEMD_UNIT_DIR}\")
  set(DBUPDATE_UNIT_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(DBUPDATE_UNIT_LIBEXECDIR \"${CMAKE_INSTALL_LIBEXECDIR}\")
  set(DBUPDATE_UNIT_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")")
install(SCRIPT ${DBUPDATE_DEPLOY_DIR}/install-units.cmake)
# The failure notice's system user and the group that reads the job's TLS
# files. The package's postinst creates them (debhelper's
# dh_installsysusers); after `cmake --install`, run systemd-sysusers.
install(FILES ${DBUPDATE_DEPLOY_DIR}/dbupdate.sysusers
        DESTINATION lib/sysusers.d RENAME dbupdate.conf)
install(FILES ${DBUPDATE_DEPLOY_DIR}/schema.sql ${DBUPDATE_DEPLOY_DIR}/env.example
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
