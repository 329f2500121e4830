dbupdate_fuzz_target(fuzz_json ${CMAKE_CURRENT_SOURCE_DIR}/json_fuzz.cc dbupdate_feed)
