# The Google Trends result parser of shared collection storage.
add_library(harvestreader STATIC src/tessaro/google_trends/harvestreader/harvestreader.cpp)
target_link_libraries(harvestreader PUBLIC host_collection_storage)
target_precompile_headers(harvestreader PRIVATE <nlohmann/json.hpp>)

tessaro_add_test(test_harvestreader
  SOURCES tests/harvestreader/parser_test.cpp
  LIBS harvestreader
)
