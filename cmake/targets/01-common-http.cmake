# The HTTP block of the common layer: a small RAII layer over libcurl, linked only by what
# talks HTTP.
find_package(CURL REQUIRED)

add_library(tessaro_http STATIC src/tessaro/common/http.cpp)
target_link_libraries(tessaro_http PUBLIC tessaro_common CURL::libcurl)
