# The HTTP block of the common layer: a small RAII layer over libcurl, linked only by what
# talks HTTP.
find_package(CURL REQUIRED)

tessaro_add_library(tessaro_http SOURCES src/tessaro/common/http.cpp LIBS tessaro_common CURL::libcurl)
