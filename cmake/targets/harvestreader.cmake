# The Google Trends result parser of shared collection storage.
tessaro_add_library(harvestreader
  SOURCES src/tessaro/google_trends/harvestreader/harvestreader.cpp
  LIBS host_collection_storage
)

# The result roads test reads the same files through the back-fill as well.
tessaro_add_test(test_harvestreader
  SOURCES
    tests/harvestreader/parser_test.cpp
    tests/harvestreader/result_roads_test.cpp
  LIBS harvestreader harvestlink
)

tessaro_add_bench(bench_harvestreader SOURCES bench/harvestreader_bench.cpp LIBS harvestreader)
