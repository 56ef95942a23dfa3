find_package(SQLite3 REQUIRED)

add_library(tessaro_common STATIC
  src/tessaro/common/clock.cpp
  src/tessaro/common/json_text.cpp
  src/tessaro/common/record.cpp
  src/tessaro/common/regex.cpp
  src/tessaro/common/sqlite.cpp
  src/tessaro/common/text.cpp
  src/tessaro/common/value.cpp
)
target_include_directories(tessaro_common PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tessaro_common PUBLIC nlohmann_json::nlohmann_json PkgConfig::ICU PkgConfig::PCRE2 SQLite::SQLite3)
target_precompile_headers(tessaro_common PRIVATE <nlohmann/json.hpp>)

tessaro_add_test(test_common
  SOURCES
    tests/common/json_text_test.cpp
    tests/common/record_value_test.cpp
    tests/common/regex_test.cpp
    tests/common/sqlite_test.cpp
    tests/common/text_test.cpp
  LIBS tessaro_common
)
