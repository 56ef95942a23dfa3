# Stand-in for the host's command-line tool: the planning command `tessaro query plan`, its
# account files (metadata and enumerated permission values) and the planning benchmark with
# its process measurer.

tessaro_add_library(host_cli HOST
  SOURCES host/tessaro/cli/query_plan.cpp
  LIBS askbrief host_planner
)
# The example account's files are found in the tree the program was built from.
target_compile_definitions(host_cli PRIVATE TESSARO_DEFAULT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

tessaro_add_program(tessaro_cli
  SOURCES apps/tessaro_main.cpp
  LIBS host_cli
  OUTPUT_NAME tessaro
)

tessaro_add_test(test_tessaro_cli
  SOURCES
    tests/cli/account_files_test.cpp
    tests/cli/query_plan_test.cpp
  LIBS host_cli
)
add_dependencies(test_tessaro_cli tessaro_cli)

tessaro_add_bench(bench_planning
  SOURCES bench/planning_bench.cpp
  LIBS host_cli
)
if(TARGET bench_planning)
  # The small program that starts each planning process, so that the peak memory it reports
  # is the planning process's own and not the benchmark's.
  add_executable(bench_measure_process bench/measure_process.cpp)
  add_dependencies(bench_planning tessaro_cli bench_measure_process)
endif()
