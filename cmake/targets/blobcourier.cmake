# The file upload client.
find_package(spdlog REQUIRED)

add_library(blobcourier STATIC
  src/tessaro/shared/blobcourier/client.cpp
  src/tessaro/shared/blobcourier/reply.cpp
  src/tessaro/shared/blobcourier/upload.cpp
)
target_link_libraries(blobcourier
  PUBLIC tessaro_common host_auth host_shared_remote
  PRIVATE tessaro_http host_mcp_context spdlog::spdlog)
target_precompile_headers(blobcourier PRIVATE <nlohmann/json.hpp>)

# The scripted HTTP server on loopback that the tests and the benchmark upload to.
add_library(blobcourier_test_server STATIC tests/blobcourier/scripted_server.cpp)
target_include_directories(blobcourier_test_server PUBLIC ${PROJECT_SOURCE_DIR}/tests/blobcourier)
find_package(Threads REQUIRED)
target_link_libraries(blobcourier_test_server PUBLIC Threads::Threads)

tessaro_add_test(test_blobcourier
  SOURCES
    tests/blobcourier/fixture.cpp
    tests/blobcourier/config_test.cpp
    tests/blobcourier/reply_test.cpp
    tests/blobcourier/upload_test.cpp
  LIBS blobcourier tessaro_http host_mcp_context blobcourier_test_server spdlog::spdlog
)

tessaro_add_bench(bench_upload SOURCES bench/upload_bench.cpp LIBS blobcourier blobcourier_test_server)
