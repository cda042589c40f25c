# Build helpers for the example daemon (the launcher's are in
# launcher/CMakeLists.txt), and the facts of the start through systemd.  A
# test or benchmark build differs from the installed one only in the paths
# compiled in, so each gets its own executable from the same source.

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

# The start through systemd: what the launcher, the starter, their units
# and the polkit rule share, each said here alone.  Each is also written to
# the build's facts file (zozir_write_facts), where the tests, the harness
# and the benchmarks read it.
set(ZOZIR_DAEMON_UNIT rezad.service)
set(ZOZIR_START_BOUND_SECONDS 5)
# How long a daemon whose start is done must stay active to be called
# running: one that ends at once (a missing library, a bad option) is seen
# to end within it.
set(ZOZIR_START_SETTLE_MS 500)
# Pages the starter holds at once; the socket's backlog holds the rest.
# Each is a descriptor, so the starter's unit allows more than that.
set(ZOZIR_STARTER_WAITING 4000)
set(ZOZIR_STARTER_FILE_LIMIT 8192)
math(EXPR zozir_files_needed "${ZOZIR_STARTER_WAITING} + 16")
if(ZOZIR_STARTER_FILE_LIMIT LESS zozir_files_needed)
  message(FATAL_ERROR "ZOZIR_STARTER_FILE_LIMIT must leave room for "
    "ZOZIR_STARTER_WAITING pages and the starter's own descriptors")
endif()
set(ZOZIR_DEFAULT_STARTER_SOCKET /run/zozir-urevi/starter.sock)
set(ZOZIR_STARTER_SOCKET ${ZOZIR_DEFAULT_STARTER_SOCKET} CACHE STRING
    "Socket through which the launcher asks the starter for rezad.service")
set(ZOZIR_DEFAULT_STARTER_USER zozir-urevi)
set(ZOZIR_STARTER_USER ${ZOZIR_DEFAULT_STARTER_USER} CACHE STRING
    "User the starter runs as, whom polkit lets start rezad.service")
set(ZOZIR_DEFAULT_CGI_GROUP www-data)
set(ZOZIR_CGI_GROUP ${ZOZIR_DEFAULT_CGI_GROUP} CACHE STRING
    "Group the web server runs CGI programs as, whose alone the starter's socket is")
foreach(name ZOZIR_STARTER_USER ZOZIR_CGI_GROUP)
  # Each is a string in the polkit rule's JavaScript and a unit's setting.
  if(NOT ${name} MATCHES "^[a-z_][a-z0-9_-]*$")
    message(FATAL_ERROR "${name} must be a user or group name, got \"${${name}}\"")
  endif()
endforeach()
# Where the package installs the starter, below the libexec directory.
set(ZOZIR_STARTER_LIBEXEC zozir-urevi/zozir_urevi_starter)
set(ZOZIR_STARTER ${CMAKE_INSTALL_FULL_LIBEXECDIR}/${ZOZIR_STARTER_LIBEXEC})

# zozir_write_facts(FILE NAME...): the build's facts, as JSON: "build", each
# NAME as this build has it, and "defaults", as a build not told otherwise
# has it (ZOZIR_DEFAULT_NAME where there is one), which the documents speak
# of.  Paths and names hold no quote or backslash (checked where set).
function(zozir_write_facts file)
  set(build "{}")
  set(defaults "{}")
  foreach(name IN LISTS ARGN)
    string(REGEX REPLACE "^(ZOZIR_|REZAD_)" "\\1DEFAULT_" default_name ${name})
    if(NOT DEFINED ${default_name})
      set(default_name ${name})
    endif()
    string(JSON build SET "${build}" ${name} "\"${${name}}\"")
    string(JSON defaults SET "${defaults}" ${name} "\"${${default_name}}\"")
  endforeach()
  file(WRITE ${file}.new "{\"build\": ${build}, \"defaults\": ${defaults}}\n")
  file(COPY_FILE ${file}.new ${file} ONLY_IF_DIFFERENT)
  file(REMOVE ${file}.new)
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

