# The plan builder and model contract: one library over dataset selection, field guidance and
# date windows. One source a line, so that each stage adds its own file.

tessaro_add_library(askbrief
  SOURCES
    src/tessaro/query/services/planner/askbrief/chart_road.cpp
    src/tessaro/query/services/planner/askbrief/component_enumeration.cpp
    src/tessaro/query/services/planner/askbrief/component_filters.cpp
    src/tessaro/query/services/planner/askbrief/component_lookup.cpp
    src/tessaro/query/services/planner/askbrief/component_specs.cpp
    src/tessaro/query/services/planner/askbrief/component_writing.cpp
    src/tessaro/query/services/planner/askbrief/constants.cpp
    src/tessaro/query/services/planner/askbrief/execution_ref.cpp
    src/tessaro/query/services/planner/askbrief/fallback_catalog.cpp
    src/tessaro/query/services/planner/askbrief/internal_plan.cpp
    src/tessaro/query/services/planner/askbrief/model_clarification.cpp
    src/tessaro/query/services/planner/askbrief/model_contract.cpp
    src/tessaro/query/services/planner/askbrief/model_fields.cpp
    src/tessaro/query/services/planner/askbrief/model_filters.cpp
    src/tessaro/query/services/planner/askbrief/model_labels.cpp
    src/tessaro/query/services/planner/askbrief/model_status.cpp
    src/tessaro/query/services/planner/askbrief/model_template.cpp
    src/tessaro/query/services/planner/askbrief/model_view.cpp
    src/tessaro/query/services/planner/askbrief/next_action.cpp
    src/tessaro/query/services/planner/askbrief/planning_entry.cpp
    src/tessaro/query/services/planner/askbrief/platform_component.cpp
    src/tessaro/query/services/planner/askbrief/platform_enumeration.cpp
    src/tessaro/query/services/planner/askbrief/platform_scope.cpp
    src/tessaro/query/services/planner/askbrief/readiness.cpp
    src/tessaro/query/services/planner/askbrief/rules_text.cpp
    src/tessaro/query/services/planner/askbrief/value_recognition.cpp
  LIBS
    askpilot
    tablecoach
    datefence
    host_planner
    host_planner_resources
    host_schema_linking
)

tessaro_add_test(test_askbrief
  SOURCES
    tests/askbrief/component_filters_test.cpp
    tests/askbrief/component_values_test.cpp
    tests/askbrief/deep_values_test.cpp
    tests/askbrief/example_account_test.cpp
    tests/askbrief/internal_plan_test.cpp
    tests/askbrief/model_clarification_test.cpp
    tests/askbrief/model_contract_test.cpp
    tests/askbrief/model_fields_test.cpp
    tests/askbrief/model_filters_test.cpp
    tests/askbrief/model_labels_test.cpp
    tests/askbrief/model_status_test.cpp
    tests/askbrief/model_template_test.cpp
    tests/askbrief/next_action_test.cpp
    tests/askbrief/plan_integrity_test.cpp
    tests/askbrief/planning_entry_test.cpp
    tests/askbrief/planning_parts_test.cpp
    tests/askbrief/platform_scope_test.cpp
    tests/askbrief/readiness_test.cpp
    tests/askbrief/rules_text_test.cpp
  LIBS askbrief
)

tessaro_add_bench(bench_askbrief
  SOURCES
    bench/askbrief_bench.cpp
    bench/model_contract_bench.cpp
  LIBS askbrief
)

tessaro_add_fuzzer(fuzz_askbrief SOURCES fuzz/askbrief/askbrief_fuzz.cpp LIBS askbrief)
if(TARGET fuzz_askbrief)
  target_compile_definitions(fuzz_askbrief PRIVATE
    TESSARO_EXAMPLE_ACCOUNT="${PROJECT_SOURCE_DIR}/examples/account/metadata.json")
endif()

tessaro_add_fuzzer(fuzz_askbrief_components SOURCES fuzz/askbrief/component_filters_fuzz.cpp LIBS askbrief)
if(TARGET fuzz_askbrief_components)
  target_compile_definitions(fuzz_askbrief_components PRIVATE
    TESSARO_EXAMPLE_ACCOUNT="${PROJECT_SOURCE_DIR}/examples/account/metadata.json")
endif()

tessaro_add_fuzzer(fuzz_model_contract SOURCES fuzz/askbrief/model_contract_fuzz.cpp LIBS askbrief)

tessaro_add_fuzzer(fuzz_model_askbrief SOURCES fuzz/askbrief/model_askbrief_fuzz.cpp LIBS askbrief)
if(TARGET fuzz_model_askbrief)
  target_compile_definitions(fuzz_model_askbrief PRIVATE
    TESSARO_EXAMPLE_ACCOUNT="${PROJECT_SOURCE_DIR}/examples/account/metadata.json")
endif()
