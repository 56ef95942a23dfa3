# Fails when BINARY names the MySQL client library among the shared libraries it needs at
# load time: a program that stores through its own connections must start on a machine
# without the client. Run as: cmake -DREADELF=... -DBINARY=... -P needs_no_client_at_load.cmake
execute_process(COMMAND "${READELF}" --dynamic "${BINARY}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READELF} could not read ${BINARY}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${dynamic}")
if(NOT needed)
  message(FATAL_ERROR "${BINARY} lists no needed libraries; is it a dynamic executable?")
endif()
foreach(line IN LISTS needed)
  if(line MATCHES "libmariadb|libmysqlclient")
    message(FATAL_ERROR "${BINARY} needs the MySQL client at load time: ${line}")
  endif()
endforeach()
