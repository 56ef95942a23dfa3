# The SellerSprite job queue store and its host stand-ins.

add_library(host_seller_sprite STATIC
  host/tessaro/seller_sprite/config.cpp
  host/tessaro/seller_sprite/domain/models.cpp
)
target_include_directories(host_seller_sprite PUBLIC ${PROJECT_SOURCE_DIR}/host)
target_link_libraries(host_seller_sprite PUBLIC tessaro_common)

add_library(jobhopper STATIC
  src/tessaro/seller_sprite/services/jobhopper/claims.cpp
  src/tessaro/seller_sprite/services/jobhopper/core.cpp
  src/tessaro/seller_sprite/services/jobhopper/enqueue.cpp
  src/tessaro/seller_sprite/services/jobhopper/finish.cpp
  src/tessaro/seller_sprite/services/jobhopper/progress.cpp
  src/tessaro/seller_sprite/services/jobhopper/queued.cpp
  src/tessaro/seller_sprite/services/jobhopper/schema.cpp
)
target_link_libraries(jobhopper PUBLIC tessaro_common host_seller_sprite)
target_precompile_headers(jobhopper PRIVATE <nlohmann/json.hpp>)

# Spawned by the multi-process tests: enqueues, claims, reports progress and ends jobs on a
# shared queue file and logs what it did.
add_executable(jobhopper_stress_helper tests/jobhopper/stress_helper.cpp)
target_link_libraries(jobhopper_stress_helper PRIVATE jobhopper)

tessaro_add_test(test_jobhopper
  SOURCES
    tests/jobhopper/fixture.cpp
    tests/jobhopper/schema_test.cpp
    tests/jobhopper/store_test.cpp
    tests/jobhopper/claims_test.cpp
    tests/jobhopper/finish_test.cpp
    tests/jobhopper/multiprocess_test.cpp
  LIBS jobhopper SQLite::SQLite3
)
target_compile_definitions(test_jobhopper PRIVATE
  JOBHOPPER_STRESS_HELPER="$<TARGET_FILE:jobhopper_stress_helper>")
add_dependencies(test_jobhopper jobhopper_stress_helper)


tessaro_add_bench(bench_jobhopper SOURCES bench/jobhopper_bench.cpp LIBS jobhopper SQLite::SQLite3)
