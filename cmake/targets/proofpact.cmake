# The answer evidence contract.
tessaro_add_library(proofpact
  SOURCES src/tessaro/query/services/planner/proofpact/proofpact.cpp
  LIBS tessaro_common
)

tessaro_add_test(test_proofpact
  SOURCES
    tests/proofpact/contract_test.cpp
    tests/proofpact/flatten_test.cpp
  LIBS proofpact
)

tessaro_add_bench(bench_proofpact SOURCES bench/proofpact_bench.cpp LIBS proofpact)

tessaro_add_fuzzer(fuzz_proofpact SOURCES fuzz/proofpact/proofpact_fuzz.cpp LIBS proofpact)
