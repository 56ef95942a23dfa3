# The MySQL collection repository of shared collection storage.
tessaro_add_library(rowvault
  SOURCES
    src/tessaro/shared/collection_storage/rowvault/persist.cpp
    src/tessaro/shared/collection_storage/rowvault/rowvault.cpp
  LIBS tessaro_mysql host_collection_storage
)

tessaro_add_test(test_rowvault
  SOURCES
    tests/rowvault/mysql_server.cpp
    tests/rowvault/mysql_test.cpp
    tests/rowvault/schema_test.cpp
    tests/rowvault/persist_test.cpp
    tests/rowvault/connection_test.cpp
    tests/rowvault/pipeline_test.cpp
  # The pipeline test runs the Google Trends adapters into the repository.
  LIBS rowvault harvestlink harvestreader
)

# The LOAD DATA baseline talks to the client library directly.
tessaro_add_bench(bench_rowvault SOURCES bench/rowvault_bench.cpp LIBS rowvault PkgConfig::MARIADB)
if(TARGET bench_rowvault)
  target_compile_definitions(bench_rowvault PRIVATE TESSARO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()

# The repository and the storage adapters beside it load the MySQL client only when the
# default connection is first opened, so the test program must not need it to start.
add_test(NAME rowvault.needs_no_mysql_client_at_load
         COMMAND ${CMAKE_COMMAND} -DREADELF=${CMAKE_READELF} -DBINARY=$<TARGET_FILE:test_rowvault>
                 -P ${PROJECT_SOURCE_DIR}/tests/rowvault/needs_no_client_at_load.cmake)
