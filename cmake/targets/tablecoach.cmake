# Dataset field guidance.
add_library(tablecoach STATIC
  src/tessaro/query/services/planner/tablecoach.cpp
)
target_include_directories(tablecoach PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tablecoach PUBLIC tessaro_common host_planner)
target_precompile_headers(tablecoach PRIVATE <nlohmann/json.hpp>)

tessaro_add_test(test_tablecoach
  SOURCES
    tests/tablecoach/host_planner_test.cpp
    tests/tablecoach/text_matching_test.cpp
    tests/tablecoach/loading_test.cpp
    tests/tablecoach/selection_scope_test.cpp
    tests/tablecoach/build_guidance_test.cpp
  LIBS tablecoach host_planner
)
target_include_directories(test_tablecoach PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(test_tablecoach PRIVATE TESSARO_DEFAULT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

tessaro_add_bench(bench_tablecoach
  SOURCES bench/tablecoach_bench.cpp
  LIBS tablecoach host_planner
)
if(TARGET bench_tablecoach)
  target_include_directories(bench_tablecoach PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(bench_tablecoach PRIVATE TESSARO_DEFAULT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
