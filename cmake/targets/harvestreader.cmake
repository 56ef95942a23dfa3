# The Google Trends result parser of shared collection storage.
tessaro_add_library(harvestreader
  SOURCES src/tessaro/google_trends/harvestreader/harvestreader.cpp
  LIBS host_collection_storage
)

tessaro_add_test(test_harvestreader
  SOURCES tests/harvestreader/parser_test.cpp
  LIBS harvestreader
)
