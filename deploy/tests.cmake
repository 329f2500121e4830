# SPDX-License-Identifier: Apache-2.0
# Checks of the deployment files: the man page built from doc/dbupdate.1.scd
# renders without warnings, the units pass systemd-analyze verify (each
# skipped where the tool is missing),
# schema.sql and its suggested grant carry the job's statements on the private
# MariaDB server, env.example is accepted by the job's .env loader, and the
# units' scripts (the metrics textfile writer, the failure notice) write what
# they should, run with stand-ins for the clock, systemctl, journalctl and
# sendmail.
# (The test servers keep their facts in DBUPDATE_TEST_SERVERS_DIR, as for every test.)
add_test(NAME deploy_files
  COMMAND ${DBUPDATE_TEST_PYTHON} -m unittest -v deploy_test
  WORKING_DIRECTORY ${DBUPDATE_DEPLOY_DIR})
set_tests_properties(deploy_files PROPERTIES
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;DBUPDATE_BINARY=$<TARGET_FILE:dbupdate>;DBUPDATE_METRICS_FILE=$<TARGET_FILE:dbupdate_metrics_file>;DBUPDATE_SANITIZE=${DBUPDATE_SANITIZE};DBUPDATE_MAN_PAGE=${DBUPDATE_GENERATED_MAN_PAGE};DBUPDATE_CHECK_UNIT=${DBUPDATE_CHECK_UNIT};PYTHONPATH=${PROJECT_SOURCE_DIR}/tests;DBUPDATE_TEST_SERVERS_DIR=${DBUPDATE_TEST_SERVERS_DIR}"
  FIXTURES_REQUIRED mariadb
  TIMEOUT 120)

# `cmake --install --prefix P` writes the units for P: they run P/bin/dbupdate
# and the scripts in P/libexec/dbupdate (into a scratch DESTDIR).
add_test(NAME install_prefix
  COMMAND ${DBUPDATE_TEST_PYTHON} -m unittest -v install_test
  WORKING_DIRECTORY ${DBUPDATE_DEPLOY_DIR})
set_tests_properties(install_prefix PROPERTIES
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;DBUPDATE_BUILD_DIR=${PROJECT_BINARY_DIR}"
  TIMEOUT 120)

# Opt-in, never part of the default run: builds the package
# (deploy/build-package), boots Debian 12 in a container (as root, with
# systemd-nspawn and debootstrap; a few minutes) and checks the installed
# package's retries, failure notice and metrics file there under the
# release's systemd. Skipped unless DBUPDATE_CONTAINER_CHECK=1:
#   DBUPDATE_CONTAINER_CHECK=1 ctest -L container --output-on-failure
add_test(NAME container_check
  COMMAND ${DBUPDATE_TEST_PYTHON} ${DBUPDATE_DEPLOY_DIR}/container-check --only-if-asked)
set_tests_properties(container_check PROPERTIES
  LABELS container
  SKIP_RETURN_CODE 77
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1"
  TIMEOUT 1800)

# Opt-in, never part of the default run: builds the package
# (deploy/build-package) and from it the OCI image of deploy/image/build-image,
# twice (mmdebstrap, from the Debian archive, and buildah; a few minutes), and runs it with
# podman against a throwaway MariaDB and the local feed stand-in, as a
# container and as the pod of deploy/kubernetes/cronjob.yaml under podman kube
# play. Skipped unless DBUPDATE_IMAGE_CHECK=1:
#   DBUPDATE_IMAGE_CHECK=1 ctest -L image --output-on-failure
add_test(NAME image_check
  COMMAND ${DBUPDATE_TEST_PYTHON} ${DBUPDATE_DEPLOY_DIR}/image/image-check --only-if-asked)
set_tests_properties(image_check PROPERTIES
  LABELS image
  SKIP_RETURN_CODE 77
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1"
  TIMEOUT 1800)

# Opt-in: builds the package twice from a clean copy of the tree, in two
# directories, and checks lintian --pedantic (no error, no warning) and that
# both builds are byte-identical (about a minute on 15 cores). Skipped unless
# DBUPDATE_PACKAGE_CHECK=1:
#   DBUPDATE_PACKAGE_CHECK=1 ctest -L package --output-on-failure
add_test(NAME package_check
  COMMAND ${DBUPDATE_TEST_PYTHON} ${DBUPDATE_DEPLOY_DIR}/package-check --only-if-asked)
set_tests_properties(package_check PROPERTIES
  LABELS package
  SKIP_RETURN_CODE 77
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1"
  TIMEOUT 1800)

# Opt-in: the package's autopkgtest (debian/tests) on this machine, in a
# podman container made from Debian's archive (as root; a few minutes the
# first time). Skipped unless DBUPDATE_AUTOPKGTEST_CHECK=1:
#   DBUPDATE_AUTOPKGTEST_CHECK=1 ctest -L autopkgtest --output-on-failure
add_test(NAME autopkgtest_check
  COMMAND ${DBUPDATE_TEST_PYTHON} ${DBUPDATE_DEPLOY_DIR}/autopkgtest-check --only-if-asked)
set_tests_properties(autopkgtest_check PROPERTIES
  LABELS autopkgtest
  SKIP_RETURN_CODE 77
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1"
  TIMEOUT 1800)

# Opt-in: piuparts on the package, in bookworm chroots from Debian's archive
# (as root; a few minutes the first time): install and purge, install, remove
# and install again, and an upgrade from the package of an earlier commit
# served by a local repository. Skipped unless DBUPDATE_PIUPARTS_CHECK=1:
#   DBUPDATE_PIUPARTS_CHECK=1 ctest -L piuparts --output-on-failure
add_test(NAME piuparts_check
  COMMAND ${DBUPDATE_TEST_PYTHON} ${DBUPDATE_DEPLOY_DIR}/piuparts-check --only-if-asked)
set_tests_properties(piuparts_check PROPERTIES
  LABELS piuparts
  SKIP_RETURN_CODE 77
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1"
  TIMEOUT 1800)

# What decides the image's files, on a small tree made by the test: the
# paths a file brings along, and a tree for buildah that depends only on the
# files' contents, modes and links; the labels. Needs no root, mmdebstrap,
# buildah or podman.
add_test(NAME image_builder
  COMMAND ${DBUPDATE_TEST_PYTHON} -m unittest -v build_image_test
  WORKING_DIRECTORY ${DBUPDATE_DEPLOY_DIR}/image)
set_tests_properties(image_builder PROPERTIES
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1"
  TIMEOUT 60)
