# The SellerSprite job queue store.

find_package(spdlog REQUIRED)

tessaro_add_library(jobhopper
  SOURCES
    src/tessaro/seller_sprite/services/jobhopper/abort.cpp
    src/tessaro/seller_sprite/services/jobhopper/accounts.cpp
    src/tessaro/seller_sprite/services/jobhopper/claims.cpp
    src/tessaro/seller_sprite/services/jobhopper/core.cpp
    src/tessaro/seller_sprite/services/jobhopper/enqueue.cpp
    src/tessaro/seller_sprite/services/jobhopper/finish.cpp
    src/tessaro/seller_sprite/services/jobhopper/heartbeats.cpp
    src/tessaro/seller_sprite/services/jobhopper/leases.cpp
    src/tessaro/seller_sprite/services/jobhopper/listings.cpp
    src/tessaro/seller_sprite/services/jobhopper/mcp_runs.cpp
    src/tessaro/seller_sprite/services/jobhopper/progress.cpp
    src/tessaro/seller_sprite/services/jobhopper/queued.cpp
    src/tessaro/seller_sprite/services/jobhopper/schema.cpp
    src/tessaro/seller_sprite/services/jobhopper/statements.cpp
    src/tessaro/seller_sprite/services/jobhopper/task_records.cpp
  LIBS tessaro_common tessaro_sqlite host_seller_sprite
)
# Warnings of the listings go to the "tessaro.jobhopper" logger.
target_link_libraries(jobhopper PRIVATE spdlog::spdlog)

# Spawned by the multi-process tests: enqueues, claims, reports progress and ends jobs on a
# shared queue file and logs what it did.
tessaro_add_program(jobhopper_stress_helper
  SOURCES tests/jobhopper/stress_helper.cpp
  LIBS jobhopper
)

tessaro_add_test(test_jobhopper
  SOURCES
    tests/jobhopper/fixture.cpp
    tests/jobhopper/processes.cpp
    tests/jobhopper/schema_test.cpp
    tests/jobhopper/store_test.cpp
    tests/jobhopper/claims_test.cpp
    tests/jobhopper/finish_test.cpp
    tests/jobhopper/hostile_input_test.cpp
    tests/jobhopper/multiprocess_test.cpp
    tests/jobhopper/leases_test.cpp
    tests/jobhopper/listings_test.cpp
    tests/jobhopper/time_bounds_test.cpp
    tests/jobhopper/side_records_test.cpp
    tests/jobhopper/supervision_multiprocess_test.cpp
  LIBS jobhopper spdlog::spdlog
)
target_compile_definitions(test_jobhopper PRIVATE
  JOBHOPPER_STRESS_HELPER="$<TARGET_FILE:jobhopper_stress_helper>")
add_dependencies(test_jobhopper jobhopper_stress_helper)

tessaro_add_bench(bench_jobhopper SOURCES bench/jobhopper_bench.cpp LIBS jobhopper)

tessaro_add_fuzzer(fuzz_jobhopper SOURCES fuzz/jobhopper/jobhopper_fuzz.cpp LIBS jobhopper)
