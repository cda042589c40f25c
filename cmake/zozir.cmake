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

# zozir_add_launcher(TARGET DAEMON_PATH [STATIC] [SYSTEMD MARKER]): the
# launcher, executing DAEMON_PATH; with SYSTEMD, having systemd start
# rezad.service instead wherever the directory MARKER says systemd runs
# (/run/systemd/system, which sd_booted() looks for).
function(zozir_add_launcher target daemon_path)
  cmake_parse_arguments(PARSE_ARGV 2 arg "STATIC" "SYSTEMD" "")
  zozir_check_path(REZAD_PATH "${daemon_path}")
  add_executable(${target} ${PROJECT_SOURCE_DIR}/launcher/zozir_urevi.cpp)
  target_compile_definitions(${target} PRIVATE "REZAD_PATH=\"${daemon_path}\"")
  if(arg_SYSTEMD)
    if(NOT TARGET PkgConfig::LIBSYSTEMD)
      message(FATAL_ERROR "${target}: the systemd start needs libsystemd's sd-bus "
        "(Debian: libsystemd-dev)")
    endif()
    zozir_check_path(ZOZIR_SYSTEMD_MARKER "${arg_SYSTEMD}")
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/launcher/systemd_start.cpp)
    target_compile_definitions(${target} PRIVATE ZOZIR_SYSTEMD
      "ZOZIR_SYSTEMD_MARKER=\"${arg_SYSTEMD}\"")
    target_link_libraries(${target} PRIVATE PkgConfig::LIBSYSTEMD)
  endif()
  if(arg_STATIC)
    zozir_link_static(${target} STATIC)
  elseif(NOT arg_SYSTEMD) # libsystemd links dynamically
    zozir_link_static(${target})
  endif()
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

# zozir_render_polkit_rule(OUTPUT): the rule that lets ZOZIR_CGI_USER start
# rezad.service (deploy/systemd/zozir-urevi.rules.in).
set(ZOZIR_CGI_USER www-data CACHE STRING "User the web server runs CGI programs as")
function(zozir_render_polkit_rule output)
  # The name is a string in the rule's JavaScript.
  if(NOT ZOZIR_CGI_USER MATCHES "^[a-z_][a-z0-9_-]*$")
    message(FATAL_ERROR "ZOZIR_CGI_USER must be a user name, got \"${ZOZIR_CGI_USER}\"")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/deploy/systemd/zozir-urevi.rules.in ${output} @ONLY)
endfunction()
