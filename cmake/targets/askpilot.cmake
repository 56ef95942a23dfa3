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
