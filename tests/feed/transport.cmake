# SPDX-License-Identifier: Apache-2.0
# Tests of the feed client's transport: the rules decided before anything is
# sent (URLs, proxy choice, redirects), the gzip decoder, and the transport
# against local servers (tests/fixtures/feed) with a test CA.

# The test CA and the servers' certificates, made once before the tests
# that use them.
set(DBUPDATE_FEED_CERT_DIR ${DBUPDATE_TEST_SERVERS_DIR}/feed)
add_test(NAME feed_certs
  COMMAND ${DBUPDATE_TEST_PYTHON} ${PROJECT_SOURCE_DIR}/tests/fixtures/feed/make_certs.py ${DBUPDATE_FEED_CERT_DIR})
set_tests_properties(feed_certs PROPERTIES FIXTURES_SETUP feed_certs TIMEOUT 120)

add_executable(feed_rules_tests
  url_test.cc
  proxy_choice_test.cc
  gzip_decoder_test.cc
  response_head_test.cc
  request_watchdog_test.cc
  curl_options_test.cc
  transfer_phase_test.cc
)
target_link_libraries(feed_rules_tests PRIVATE dbupdate_feed GTest::gtest_main)
gtest_discover_tests(feed_rules_tests)

add_executable(feed_transport_tests
  transport_test.cc
  trusted_roots_test.cc
  local_servers.cc
)
target_compile_definitions(feed_transport_tests PRIVATE
  DBUPDATE_TEST_PYTHON="${DBUPDATE_TEST_PYTHON}"
  DBUPDATE_FEED_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures/feed"
  DBUPDATE_FEED_CERT_DIR="${DBUPDATE_FEED_CERT_DIR}")
target_link_libraries(feed_transport_tests PRIVATE dbupdate_feed GTest::gtest_main)
# Labelled threaded: the transport closes idle connections from a thread of
# its own.
gtest_discover_tests(feed_transport_tests PROPERTIES FIXTURES_REQUIRED feed_certs LABELS threaded)
