# SPDX-License-Identifier: Apache-2.0
add_executable(json_reader_tests json_reader_test.cc)
target_link_libraries(json_reader_tests PRIVATE dbupdate_feed GTest::gtest_main)
gtest_discover_tests(json_reader_tests)
