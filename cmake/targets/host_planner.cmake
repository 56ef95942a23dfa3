# Stand-ins for the host's planner services: the metadata adapter and field semantics.
add_library(host_planner STATIC
  host/tessaro/query/services/planner/metadata_adapter.cpp
  host/tessaro/query/services/planner/field_semantics.cpp
)
target_include_directories(host_planner PUBLIC ${PROJECT_SOURCE_DIR}/host)
target_link_libraries(host_planner PUBLIC tessaro_common)
target_precompile_headers(host_planner PRIVATE <nlohmann/json.hpp>)
