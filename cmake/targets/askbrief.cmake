# The plan builder and model contract: one library over dataset selection, field guidance and
# date windows. One source a line, so that each stage adds its own file.

tessaro_add_library(askbrief
  SOURCES
    src/tessaro/query/services/planner/askbrief/constants.cpp
    src/tessaro/query/services/planner/askbrief/readiness.cpp
    src/tessaro/query/services/planner/askbrief/rules_text.cpp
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
    tests/askbrief/readiness_test.cpp
    tests/askbrief/rules_text_test.cpp
  LIBS askbrief
)
