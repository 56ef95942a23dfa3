# Stand-ins for the host's Google Trends domain records.
add_library(host_google_trends INTERFACE)
target_include_directories(host_google_trends INTERFACE ${PROJECT_SOURCE_DIR}/host)
target_link_libraries(host_google_trends INTERFACE tessaro_common)
