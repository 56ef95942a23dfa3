# The MySQL block of the common layer, over MariaDB Connector/C; linked only by what uses it.
# It compiles against the client's headers but does not link the client library: the block
# loads it when the first connection is opened, so that programs whose MySQL connections
# come from elsewhere start without it.
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)

tessaro_add_library(tessaro_mysql SOURCES src/tessaro/common/mysql.cpp LIBS tessaro_common ${CMAKE_DL_LIBS})
target_include_directories(tessaro_mysql PRIVATE ${MARIADB_INCLUDE_DIRS})
target_compile_options(tessaro_mysql PRIVATE ${MARIADB_CFLAGS_OTHER})
