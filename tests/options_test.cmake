# cmake -DSOURCE=DIR -DBUILD=DIR -DOPTIONS=A,B -DTESTS=ON|OFF -DSOCKET=PATH
#   -DREADELF=PROGRAM -P options_test.cmake:
# configured with each of OPTIONS on, the build links (its tests too, with
# TESTS); the launcher is static where ZOZIR_STATIC is on, and asks the
# starter at SOCKET where ZOZIR_SYSTEMD is, and neither otherwise.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" options "${OPTIONS}")
set(args -DBUILD_TESTING=${TESTS})
foreach(option IN LISTS options)
  list(APPEND args -D${option}=ON)
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BUILD} ${args}
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} -j 2
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)

set(launcher ${BUILD}/zozir_urevi)
execute_process(COMMAND ${READELF} -l ${launcher} OUTPUT_VARIABLE segments
  COMMAND_ERROR_IS_FATAL ANY)
string(FIND "${segments}" "INTERP" interp)
if(ZOZIR_STATIC IN_LIST options AND NOT interp EQUAL -1)
  message(FATAL_ERROR "${launcher} is linked dynamically")
elseif(NOT ZOZIR_STATIC IN_LIST options AND interp EQUAL -1)
  message(FATAL_ERROR "${launcher} is linked statically")
endif()
file(STRINGS ${launcher} asks REGEX "${SOCKET}")
if(ZOZIR_SYSTEMD IN_LIST options AND NOT asks)
  message(FATAL_ERROR "${launcher} does not ask the starter at ${SOCKET}")
elseif(NOT ZOZIR_SYSTEMD IN_LIST options AND asks)
  message(FATAL_ERROR "${launcher} asks the starter at ${SOCKET}")
endif()
