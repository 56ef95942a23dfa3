# The MySQL block of the common layer, over MariaDB Connector/C; linked only by what uses it.
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)

tessaro_add_library(tessaro_mysql SOURCES src/tessaro/common/mysql.cpp LIBS tessaro_common PkgConfig::MARIADB)
