# Date-window resolution and its self-test program.
tessaro_add_library(datefence
  SOURCES src/tessaro/query/services/planner/datefence/datefence.cpp
  LIBS tessaro_common PkgConfig::ICU
)

tessaro_add_program(datefence_main
  SOURCES apps/datefence_main.cpp
  LIBS datefence
  OUTPUT_NAME datefence
)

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

tessaro_add_fuzzer(fuzz_datefence SOURCES fuzz/datefence/datefence_fuzz.cpp LIBS datefence)
