# Dataset field guidance.
tessaro_add_test(test_tablecoach
  SOURCES
    tests/tablecoach/host_planner_test.cpp
  LIBS host_planner
)
target_include_directories(test_tablecoach PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(test_tablecoach PRIVATE TESSARO_DEFAULT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
