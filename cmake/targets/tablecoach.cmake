# Dataset field guidance.
tessaro_add_library(tablecoach
  SOURCES
    src/tessaro/query/services/planner/tablecoach/default_filters.cpp
    src/tessaro/query/services/planner/tablecoach/field_selection.cpp
    src/tessaro/query/services/planner/tablecoach/loading.cpp
    src/tessaro/query/services/planner/tablecoach/permission_scope.cpp
    src/tessaro/query/services/planner/tablecoach/requested_fields.cpp
    src/tessaro/query/services/planner/tablecoach/tablecoach.cpp
    src/tessaro/query/services/planner/tablecoach/text_matching.cpp
  LIBS tessaro_common host_planner
)

tessaro_add_test(test_tablecoach
  SOURCES
    tests/tablecoach/host_planner_test.cpp
    tests/tablecoach/text_matching_test.cpp
    tests/tablecoach/loading_test.cpp
    tests/tablecoach/selection_scope_test.cpp
    tests/tablecoach/build_guidance_test.cpp
  LIBS tablecoach host_planner
)

tessaro_add_bench(bench_tablecoach
  SOURCES bench/tablecoach_bench.cpp
  LIBS tablecoach host_planner
)

# Fuzz programs; they read the example account from the tree they were built from.
tessaro_add_fuzzer(fuzz_tablecoach_request
  SOURCES fuzz/tablecoach/request_fuzz.cpp
  LIBS tablecoach host_planner
)
tessaro_add_fuzzer(fuzz_tablecoach_metadata
  SOURCES fuzz/tablecoach/metadata_fuzz.cpp
  LIBS tablecoach host_planner
)
if(TESSARO_FUZZ)
  foreach(program fuzz_tablecoach_request fuzz_tablecoach_metadata)
    target_compile_definitions(${program} PRIVATE TESSARO_DEFAULT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  endforeach()
endif()
