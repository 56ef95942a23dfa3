# The Keepa tool runtime.
find_package(spdlog REQUIRED)

tessaro_add_library(toolharbor
  SOURCES
    src/tessaro/keepa/toolharbor/run_tool.cpp
    src/tessaro/keepa/toolharbor/toolharbor.cpp
  LIBS tessaro_common host_keepa host_mcp_server host_collection_storage
)
target_link_libraries(toolharbor PRIVATE spdlog::spdlog)

tessaro_add_test(test_toolharbor
  SOURCES
    tests/toolharbor/fixture.cpp
    tests/toolharbor/lifespan_test.cpp
    tests/toolharbor/run_test.cpp
    tests/toolharbor/registration_test.cpp
  LIBS toolharbor spdlog::spdlog
)

tessaro_add_bench(bench_toolharbor SOURCES bench/toolharbor_bench.cpp LIBS toolharbor)
