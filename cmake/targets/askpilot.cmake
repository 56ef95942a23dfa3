# Dataset selection.
tessaro_add_library(askpilot
  SOURCES
    src/tessaro/query/services/planner/askpilot/askpilot.cpp
    src/tessaro/query/services/planner/askpilot/cards.cpp
    src/tessaro/query/services/planner/askpilot/coverage.cpp
    src/tessaro/query/services/planner/askpilot/identity.cpp
    src/tessaro/query/services/planner/askpilot/prepared.cpp
  LIBS tessaro_common host_schema_linking host_planner
)

tessaro_add_test(test_askpilot
  SOURCES
    tests/askpilot/cards_test.cpp
    tests/askpilot/coverage_test.cpp
    tests/askpilot/identity_test.cpp
    tests/askpilot/plan_test.cpp
    tests/askpilot/schema_linking_test.cpp
    tests/askpilot/example_account_test.cpp
    tests/askpilot/prepared_test.cpp
  LIBS askpilot host_schema_linking host_planner_resources host_planner
)

tessaro_add_bench(bench_askpilot
  SOURCES bench/askpilot_bench.cpp
  LIBS askpilot host_schema_linking host_planner_resources host_planner
)

# Fuzz programs; they read the example account from the tree they were built from.
tessaro_add_fuzzer(fuzz_askpilot_request
  SOURCES fuzz/askpilot/request_fuzz.cpp
  LIBS askpilot host_schema_linking host_planner_resources host_planner
)
tessaro_add_fuzzer(fuzz_askpilot_cards
  SOURCES fuzz/askpilot/cards_fuzz.cpp
  LIBS askpilot host_schema_linking host_planner_resources host_planner
)
if(TESSARO_FUZZ)
  foreach(program fuzz_askpilot_request fuzz_askpilot_cards)
    target_compile_definitions(${program} PRIVATE TESSARO_DEFAULT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  endforeach()
endif()
