# The MySQL block of the common layer, over MariaDB Connector/C; linked only by what uses it.
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)

add_library(tessaro_mysql STATIC src/tessaro/common/mysql.cpp)
target_link_libraries(tessaro_mysql PUBLIC tessaro_common PkgConfig::MARIADB)
