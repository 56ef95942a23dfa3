# The file upload client.
find_package(spdlog REQUIRED)

tessaro_add_library(blobcourier
  SOURCES
    src/tessaro/shared/blobcourier/client.cpp
    src/tessaro/shared/blobcourier/reply.cpp
    src/tessaro/shared/blobcourier/upload.cpp
  LIBS tessaro_common host_auth host_shared_remote
)
target_link_libraries(blobcourier PRIVATE tessaro_http host_mcp_context spdlog::spdlog)

# The scripted HTTP server on loopback that the tests and the benchmark upload to.
add_library(tessaro_testing_http STATIC testing/http/scripted_server.cpp)
target_include_directories(tessaro_testing_http PUBLIC ${PROJECT_SOURCE_DIR})
find_package(Threads REQUIRED)
target_link_libraries(tessaro_testing_http PUBLIC Threads::Threads)

tessaro_add_test(test_blobcourier
  SOURCES
    tests/blobcourier/fixture.cpp
    tests/blobcourier/config_test.cpp
    tests/blobcourier/reply_test.cpp
    tests/blobcourier/upload_test.cpp
  LIBS blobcourier tessaro_http host_mcp_context tessaro_testing_http spdlog::spdlog
)

tessaro_add_bench(bench_upload SOURCES bench/upload_bench.cpp LIBS blobcourier tessaro_testing_http)
