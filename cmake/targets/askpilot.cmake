# Dataset selection and the host services it stands on: the planner's package data (the
# intent rules, embedded at build time) and the schema-linking service.

set(askpilot_rules_json ${PROJECT_SOURCE_DIR}/host/tessaro/query/services/planner/resources/intent_rules.json)
set(askpilot_rules_cpp ${CMAKE_BINARY_DIR}/generated/intent_rules_json.cpp)
add_custom_command(
  OUTPUT ${askpilot_rules_cpp}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${askpilot_rules_json} -DOUTPUT=${askpilot_rules_cpp}
          -DSYMBOL=intent_rules_json -P ${PROJECT_SOURCE_DIR}/cmake/scripts/embed_resource.cmake
  DEPENDS ${askpilot_rules_json} ${PROJECT_SOURCE_DIR}/cmake/scripts/embed_resource.cmake
  COMMENT "Embedding intent_rules.json"
  VERBATIM)

add_library(host_planner_resources STATIC
  host/tessaro/query/services/planner/resources.cpp
  ${askpilot_rules_cpp}
)
target_include_directories(host_planner_resources PUBLIC ${PROJECT_SOURCE_DIR}/host)
target_link_libraries(host_planner_resources PUBLIC tessaro_common)

# The schema-linking service and the card index.
add_library(host_schema_linking STATIC
  host/tessaro/query/services/planner/scoped_metadata_index.cpp
  host/tessaro/query/services/planner/typed_schema_linking.cpp
)
target_include_directories(host_schema_linking PUBLIC ${PROJECT_SOURCE_DIR}/host)
target_link_libraries(host_schema_linking PUBLIC tessaro_common host_planner)
target_precompile_headers(host_schema_linking PRIVATE <nlohmann/json.hpp>)

add_library(askpilot STATIC
  src/tessaro/query/services/planner/askpilot.cpp
  src/tessaro/query/services/planner/askpilot_cards.cpp
  src/tessaro/query/services/planner/askpilot_coverage.cpp
  src/tessaro/query/services/planner/askpilot_identity.cpp
)
target_include_directories(askpilot PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(askpilot PUBLIC tessaro_common host_schema_linking host_planner)
target_precompile_headers(askpilot PRIVATE <nlohmann/json.hpp>)

tessaro_add_test(test_askpilot
  SOURCES
    tests/askpilot/cards_test.cpp
    tests/askpilot/coverage_test.cpp
    tests/askpilot/identity_test.cpp
    tests/askpilot/plan_test.cpp
    tests/askpilot/schema_linking_test.cpp
    tests/askpilot/example_account_test.cpp
  LIBS askpilot host_schema_linking host_planner_resources host_planner
)
target_compile_definitions(test_askpilot PRIVATE TESSARO_DEFAULT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

tessaro_add_bench(bench_askpilot
  SOURCES bench/askpilot_bench.cpp
  LIBS askpilot host_schema_linking host_planner_resources host_planner
)
if(TARGET bench_askpilot)
  target_compile_definitions(bench_askpilot PRIVATE TESSARO_DEFAULT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
