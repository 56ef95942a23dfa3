# The Google Trends submitter and back-fill reconciler of shared collection storage.
add_library(harvestlink STATIC
  src/tessaro/google_trends/harvestlink/reconciler.cpp
  src/tessaro/google_trends/harvestlink/submitter.cpp
)
target_link_libraries(harvestlink PUBLIC host_collection_storage host_google_trends)
target_precompile_headers(harvestlink PRIVATE <nlohmann/json.hpp>)

tessaro_add_test(test_harvestlink
  SOURCES
    tests/harvestlink/reconciler_test.cpp
    tests/harvestlink/submitter_test.cpp
  LIBS harvestlink
)
