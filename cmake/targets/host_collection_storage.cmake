# Stand-ins for the host's shared collection storage: records, settings, schema, parser
# utilities and the in-memory storage runtime with its outbox.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
tessaro_add_library(host_collection_storage HOST
  SOURCES
    host/tessaro/shared/collection_storage/models.cpp
    host/tessaro/shared/collection_storage/parser_utils.cpp
    host/tessaro/shared/collection_storage/runtime.cpp
    host/tessaro/shared/collection_storage/schema.cpp
  LIBS tessaro_common
)
target_link_libraries(host_collection_storage PRIVATE OpenSSL::Crypto)

tessaro_add_test(test_host_collection_storage
  SOURCES
    tests/collection_storage/host_runtime_test.cpp
    tests/collection_storage/json_datasets_test.cpp
  LIBS host_collection_storage
)
