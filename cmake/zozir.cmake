# Build helpers for the launcher and the example daemon.  A test or
# benchmark build differs from the installed one only in the paths compiled
# in, so each gets its own executable from the same source.

# How the example daemon closes every inherited descriptor: close_range
# (Linux, FreeBSD) or closefrom (OpenBSD, glibc), else a walk.
include(CheckSymbolExists)
set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)
check_symbol_exists(close_range "unistd.h" ZOZIR_HAVE_CLOSE_RANGE)
check_symbol_exists(closefrom "unistd.h" ZOZIR_HAVE_CLOSEFROM)
unset(CMAKE_REQUIRED_DEFINITIONS)

# A path becomes a string literal; refuse what would not survive that.
function(zozir_check_path variable path)
  if(path STREQUAL "")
    message(FATAL_ERROR "${variable} is empty: set it to an absolute path")
  endif()
  if(NOT IS_ABSOLUTE "${path}")
    message(FATAL_ERROR "${variable} must be an absolute path, got \"${path}\"")
  endif()
  if(path MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "${variable} must not hold a quote, backslash or newline: ${path}")
  endif()
endfunction()

# Static with ZOZIR_STATIC, or where a caller passes STATIC (a chroot test).
function(zozir_link_static target)
  if(ZOZIR_STATIC OR "STATIC" IN_LIST ARGN)
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()

# zozir_add_launcher(TARGET DAEMON_PATH [STATIC]): the launcher, executing
# DAEMON_PATH.
function(zozir_add_launcher target daemon_path)
  zozir_check_path(REZAD_PATH "${daemon_path}")
  add_executable(${target} ${PROJECT_SOURCE_DIR}/launcher/zozir_urevi.cpp)
  target_compile_definitions(${target} PRIVATE "REZAD_PATH=\"${daemon_path}\"")
  zozir_link_static(${target} ${ARGN})
endfunction()

# zozir_add_example_daemon(TARGET LOG LOCK LIFETIME [STATIC]): the example
# daemon, logging to LOG, single-instance through LOCK, up for LIFETIME
# seconds.
function(zozir_add_example_daemon target log lock lifetime)
  zozir_check_path(REZAD_LOG "${log}")
  zozir_check_path(REZAD_LOCK "${lock}")
  if(NOT lifetime MATCHES "^[0-9]+$")
    message(FATAL_ERROR "REZAD_LIFETIME must be a number of seconds, got \"${lifetime}\"")
  endif()
  add_executable(${target} ${PROJECT_SOURCE_DIR}/examples/rezad.cpp)
  target_compile_definitions(${target} PRIVATE
    "REZAD_LOG=\"${log}\"" "REZAD_LOCK=\"${lock}\"" "REZAD_LIFETIME=${lifetime}"
    $<$<BOOL:${ZOZIR_HAVE_CLOSE_RANGE}>:HAVE_CLOSE_RANGE>
    $<$<BOOL:${ZOZIR_HAVE_CLOSEFROM}>:HAVE_CLOSEFROM>)
  zozir_link_static(${target} ${ARGN})
endfunction()

# zozir_render_starter(OUTPUT DAEMON_PATH TRIGGER SYSTEMD_RUNNING): the
# script a ZOZIR_SYSTEMD launcher runs (deploy/systemd/rezad-start.in).
function(zozir_render_starter output daemon_path trigger systemd_running)
  zozir_check_path(REZAD_PATH "${daemon_path}")
  if(daemon_path MATCHES "'")
    message(FATAL_ERROR "REZAD_PATH is quoted in a shell script: no single quote, got ${daemon_path}")
  endif()
  set(REZAD_PATH "${daemon_path}")
  set(ZOZIR_TRIGGER "${trigger}")
  set(ZOZIR_SYSTEMD_RUNNING "${systemd_running}")
  configure_file(${PROJECT_SOURCE_DIR}/deploy/systemd/rezad-start.in ${output} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
endfunction()
