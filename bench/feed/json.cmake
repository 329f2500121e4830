# SPDX-License-Identifier: Apache-2.0
# Decoding a generated feed of a million domains: our reader, and for
# comparison nlohmann-json and simdjson when their Debian packages are there
# (they serve this benchmark only). bench/feed/run-json measures the peak
# memory of each in a process of its own.
find_package(nlohmann_json 3 QUIET)
find_path(DBUPDATE_SIMDJSON_INCLUDE_DIR simdjson.h)
find_library(DBUPDATE_SIMDJSON_LIBRARY simdjson)

add_executable(json_feed_bench json_feed_bench.cc)
target_link_libraries(json_feed_bench PRIVATE dbupdate_feed)
if(nlohmann_json_FOUND)
  target_compile_definitions(json_feed_bench PRIVATE DBUPDATE_BENCH_NLOHMANN=1)
  target_link_libraries(json_feed_bench PRIVATE nlohmann_json::nlohmann_json)
else()
  message(STATUS "json_feed_bench: nlohmann-json not found, comparison left out")
endif()
if(DBUPDATE_SIMDJSON_INCLUDE_DIR AND DBUPDATE_SIMDJSON_LIBRARY)
  target_compile_definitions(json_feed_bench PRIVATE DBUPDATE_BENCH_SIMDJSON=1)
  target_include_directories(json_feed_bench SYSTEM PRIVATE ${DBUPDATE_SIMDJSON_INCLUDE_DIR})
  target_link_libraries(json_feed_bench PRIVATE ${DBUPDATE_SIMDJSON_LIBRARY})
else()
  message(STATUS "json_feed_bench: simdjson not found, comparison left out")
endif()
