# SPDX-License-Identifier: Apache-2.0
# Writes dbupdate-check.service from its template and the job's unit:
#   cmake -DJOB_UNIT=deploy/dbupdate.service -DTEMPLATE=deploy/dbupdate-check.service.in
#         -DOUTPUT=dbupdate-check.service -P deploy/check-unit.cmake
# Each @DBUPDATE_SERVICE_<SECTION>_SETTINGS@ line of the template becomes the
# settings of that section of the job's unit, in their order, without the
# comments and without the settings that belong to the scheduled run alone
# (RUN_ONLY below), so that the check runs in the job's own sandbox. The
# job's unit holds no continued lines (a trailing "\").

cmake_minimum_required(VERSION 3.25)

# The settings of the job's unit that the check does not take, by name: what
# it is and runs (its own), the retries and their start limit, the failure
# notice, the metrics step and the directory it writes, the run's time limit
# and the name its lines carry in the journal.
set(RUN_ONLY
  Description Documentation Type ExecStart TimeoutStartSec SyslogIdentifier
  Restart RestartSec RestartPreventExitStatus RestartForceExitStatus SuccessExitStatus
  StartLimitIntervalSec StartLimitBurst StartLimitAction
  OnFailure OnSuccess OnFailureJobMode
  ExecStopPost ReadWritePaths)
# Environment= is taken but for the metrics step's own variable.
set(RUN_ONLY_ENVIRONMENT DBUPDATE_METRICS_DIR)

file(READ "${JOB_UNIT}" job)
file(READ "${TEMPLATE}" text)
# Semicolons split CMake's lists, and brackets hold them together: keep all
# three out of the way while the lines are a list.
string(REPLACE ";" "@SEMICOLON@" job "${job}")
string(REPLACE "[" "@LBRACKET@" job "${job}")
string(REPLACE "]" "@RBRACKET@" job "${job}")
string(REPLACE "\n" ";" lines "${job}")

set(section "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" stripped)
  if(stripped MATCHES "^@LBRACKET@(.+)@RBRACKET@$")
    string(TOUPPER "${CMAKE_MATCH_1}" section)
    continue()
  endif()
  if(stripped STREQUAL "" OR stripped MATCHES "^[#;]")
    continue()
  endif()
  if(stripped MATCHES "\\\\$")
    message(FATAL_ERROR "${JOB_UNIT}: a continued line, which check-unit.cmake does not read: ${stripped}")
  endif()
  if(NOT stripped MATCHES "^([A-Za-z]+)=(.*)$")
    message(FATAL_ERROR "${JOB_UNIT}: not a setting: ${stripped}")
  endif()
  set(name "${CMAKE_MATCH_1}")
  set(value "${CMAKE_MATCH_2}")
  if(name IN_LIST RUN_ONLY)
    continue()
  endif()
  if(name STREQUAL "Environment" AND value MATCHES "^\"?([A-Za-z_]+)=" AND CMAKE_MATCH_1 IN_LIST RUN_ONLY_ENVIRONMENT)
    continue()
  endif()
  string(APPEND settings_${section} "${stripped}\n")
endforeach()

foreach(section UNIT SERVICE)
  set(placeholder "@DBUPDATE_SERVICE_${section}_SETTINGS@\n")
  string(FIND "${text}" "${placeholder}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${TEMPLATE}: no line ${placeholder}")
  endif()
  string(REPLACE "${placeholder}" "# From dbupdate.service:\n${settings_${section}}" text "${text}")
endforeach()
string(REPLACE "@SEMICOLON@" ";" text "${text}")
string(REPLACE "@LBRACKET@" "[" text "${text}")
string(REPLACE "@RBRACKET@" "]" text "${text}")
file(WRITE "${OUTPUT}" "${text}")
