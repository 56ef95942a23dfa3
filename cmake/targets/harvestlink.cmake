# The Google Trends submitter and back-fill reconciler of shared collection storage.
tessaro_add_library(harvestlink
  SOURCES
    src/tessaro/google_trends/harvestlink/reconciler.cpp
    src/tessaro/google_trends/harvestlink/submitter.cpp
  LIBS host_collection_storage host_google_trends
)

tessaro_add_test(test_harvestlink
  SOURCES
    tests/harvestlink/reconciler_test.cpp
    tests/harvestlink/submitter_test.cpp
  LIBS harvestlink
)
