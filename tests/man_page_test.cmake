# cmake -DSOURCE=DIR -DBUILD=DIR -DDAEMON_PATH=PATH -DOTHER_PATH=PATH -P man_page_test.cmake:
# configured with DAEMON_PATH, the manual page names it, and not OTHER_PATH.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BUILD} -DBUILD_TESTING=OFF
    -DREZAD_PATH=${DAEMON_PATH}
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
file(READ ${BUILD}/zozir_urevi.8 page)
string(FIND "${page}" "\n.Pa ${DAEMON_PATH}\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the manual page does not name ${DAEMON_PATH}")
endif()
string(FIND "${page}" "${OTHER_PATH}" at)
if(NOT OTHER_PATH STREQUAL DAEMON_PATH AND NOT at EQUAL -1)
  message(FATAL_ERROR "the manual page still names ${OTHER_PATH}")
endif()
