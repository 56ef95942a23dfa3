# Stand-ins for the host's planner services: the metadata adapter, field semantics and the
# plan integrity step, the planner's package data (the intent rules, embedded at build time),
# and the schema-linking service with the card index.

tessaro_add_library(host_planner HOST
  SOURCES
    host/tessaro/query/services/planner/metadata_adapter.cpp
    host/tessaro/query/services/planner/field_semantics.cpp
    host/tessaro/query/services/planner/plan_integrity.cpp
  LIBS tessaro_common
)

set(host_planner_rules_json ${PROJECT_SOURCE_DIR}/host/tessaro/query/services/planner/resources/intent_rules.json)
set(host_planner_rules_cpp ${CMAKE_BINARY_DIR}/generated/intent_rules_json.cpp)
add_custom_command(
  OUTPUT ${host_planner_rules_cpp}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${host_planner_rules_json} -DOUTPUT=${host_planner_rules_cpp}
          -DSYMBOL=intent_rules_json -P ${PROJECT_SOURCE_DIR}/cmake/scripts/embed_resource.cmake
  DEPENDS ${host_planner_rules_json} ${PROJECT_SOURCE_DIR}/cmake/scripts/embed_resource.cmake
  COMMENT "Embedding intent_rules.json"
  VERBATIM)

tessaro_add_library(host_planner_resources HOST
  SOURCES
    host/tessaro/query/services/planner/resources.cpp
    ${host_planner_rules_cpp}
  LIBS tessaro_common
)

tessaro_add_library(host_schema_linking HOST
  SOURCES
    host/tessaro/query/services/planner/scoped_metadata_index.cpp
    host/tessaro/query/services/planner/typed_schema_linking.cpp
  LIBS tessaro_common host_planner
)
