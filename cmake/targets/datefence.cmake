add_library(datefence STATIC
  src/tessaro/query/services/planner/datefence.cpp
)
target_include_directories(datefence PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(datefence PUBLIC tessaro_common PkgConfig::ICU)

add_executable(datefence_main apps/datefence_main.cpp)
set_target_properties(datefence_main PROPERTIES OUTPUT_NAME datefence)
target_link_libraries(datefence_main PRIVATE datefence)

tessaro_add_test(test_datefence
  SOURCES
    tests/datefence/calendar_test.cpp
    tests/datefence/window_test.cpp
    tests/datefence/parse_test.cpp
    tests/datefence/negation_comparison_test.cpp
    tests/datefence/zone_selftest_test.cpp
  LIBS datefence
)
add_dependencies(test_datefence datefence_main)

tessaro_add_bench(bench_datefence
  SOURCES bench/datefence_bench.cpp
  LIBS datefence
)
