# Stand-ins for the host's shared collection storage: records, settings, schema, parser
# utilities and the in-memory storage runtime with its outbox.
add_library(host_collection_storage STATIC
  host/tessaro/shared/collection_storage/models.cpp
  host/tessaro/shared/collection_storage/parser_utils.cpp
  host/tessaro/shared/collection_storage/runtime.cpp
  host/tessaro/shared/collection_storage/schema.cpp
)
target_include_directories(host_collection_storage PUBLIC ${PROJECT_SOURCE_DIR}/host)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(host_collection_storage PUBLIC tessaro_common PRIVATE OpenSSL::Crypto)
target_precompile_headers(host_collection_storage PRIVATE <nlohmann/json.hpp>)

tessaro_add_test(test_host_collection_storage
  SOURCES
    tests/collection_storage/host_runtime_test.cpp
  LIBS host_collection_storage
)
