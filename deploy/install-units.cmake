# SPDX-License-Identifier: Apache-2.0
# Installs the systemd units (run by `cmake --install`; packaging.cmake sets
# the DBUPDATE_UNIT_* variables before it). The units in deploy/ name the
# package's paths: /usr/bin/dbupdate, /usr/libexec/dbupdate/,
# /usr/share/doc/dbupdate/ and /usr/lib/sysusers.d/. Under another prefix each is written for that
# prefix, so that the units run the binary and the scripts installed beside
# them.

function(dbupdate_unit_path variable relative)
  if(IS_ABSOLUTE "${relative}")
    set(${variable} "${relative}" PARENT_SCOPE)
  else()
    set(${variable} "${CMAKE_INSTALL_PREFIX}/${relative}" PARENT_SCOPE)
  endif()
endfunction()

dbupdate_unit_path(unit_dir "${DBUPDATE_UNIT_DIR}")
dbupdate_unit_path(bindir "${DBUPDATE_UNIT_BINDIR}")
dbupdate_unit_path(libexecdir "${DBUPDATE_UNIT_LIBEXECDIR}")
dbupdate_unit_path(docdir "${DBUPDATE_UNIT_DOCDIR}")

file(MAKE_DIRECTORY "${DBUPDATE_UNIT_STAGE}")
set(staged)
foreach(source IN LISTS DBUPDATE_UNIT_SOURCES)
  file(READ "${source}" text)
  string(REPLACE "/usr/bin/dbupdate" "${bindir}/dbupdate" text "${text}")
  string(REPLACE "/usr/libexec/dbupdate/" "${libexecdir}/dbupdate/" text "${text}")
  string(REPLACE "/usr/share/doc/dbupdate/" "${docdir}/" text "${text}")
  string(REPLACE "/usr/lib/sysusers.d/" "${CMAKE_INSTALL_PREFIX}/lib/sysusers.d/" text "${text}")
  get_filename_component(name "${source}" NAME)
  file(WRITE "${DBUPDATE_UNIT_STAGE}/${name}" "${text}")
  list(APPEND staged "${DBUPDATE_UNIT_STAGE}/${name}")
endforeach()
file(INSTALL ${staged} DESTINATION "${unit_dir}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
