# The common layer: a core every module links (errors, JSON texts, records, text, regex,
# value helpers, clock) and one block per outside dependency, linked only where it is used.

tessaro_add_library(tessaro_common
  SOURCES
    src/tessaro/common/clock.cpp
    src/tessaro/common/datetime.cpp
    src/tessaro/common/json_text.cpp
    src/tessaro/common/record.cpp
    src/tessaro/common/regex.cpp
    src/tessaro/common/secrets.cpp
    src/tessaro/common/text.cpp
    src/tessaro/common/value.cpp
  LIBS nlohmann_json::nlohmann_json PkgConfig::ICU PkgConfig::PCRE2
)

# SQLite: the RAII connection layer.
find_package(SQLite3 REQUIRED)
tessaro_add_library(tessaro_sqlite
  SOURCES src/tessaro/common/sqlite.cpp
  LIBS tessaro_common SQLite::SQLite3
)

tessaro_add_test(test_common
  SOURCES
    tests/common/datetime_test.cpp
    tests/common/json_text_test.cpp
    tests/common/record_value_test.cpp
    tests/common/regex_test.cpp
    tests/common/secrets_test.cpp
    tests/common/sqlite_test.cpp
    tests/common/task_test.cpp
    tests/common/text_test.cpp
  LIBS tessaro_common tessaro_sqlite
)

tessaro_add_fuzzer(fuzz_json SOURCES fuzz/common/json_fuzz.cpp LIBS tessaro_common)
tessaro_add_fuzzer(fuzz_regex SOURCES fuzz/common/regex_fuzz.cpp LIBS tessaro_common)

tessaro_add_bench(bench_json SOURCES bench/json_bench.cpp LIBS tessaro_common)
