# Static checks run as tests, so that one ctest run is the whole verdict.
file(GLOB_RECURSE lint_sources CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/launcher/*.cpp ${PROJECT_SOURCE_DIR}/starter/*.cpp ${PROJECT_SOURCE_DIR}/tests/*.cpp
  ${PROJECT_SOURCE_DIR}/examples/*.cpp ${PROJECT_SOURCE_DIR}/bench/*.cpp)
if(NOT ZOZIR_BENCH)
  list(FILTER lint_sources EXCLUDE REGEX "/bench/")
endif()

set(lint_dir ${PROJECT_BINARY_DIR}/lint)
add_test(NAME lint.database COMMAND ${CMAKE_COMMAND}
  -DIN=${PROJECT_BINARY_DIR}/compile_commands.json -DOUT=${lint_dir}
  -P ${PROJECT_SOURCE_DIR}/cmake/lint-database.cmake)
set_tests_properties(lint.database PROPERTIES LABELS lint FIXTURES_SETUP lint_database)

find_program(CLANG_TIDY_PROGRAM NAMES clang-tidy clang-tidy-14)
if(CLANG_TIDY_PROGRAM)
  # One test per file, so that ctest -j runs them side by side.
  foreach(source IN LISTS lint_sources)
    cmake_path(RELATIVE_PATH source BASE_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE name)
    add_test(NAME lint.clang_tidy.${name}
      COMMAND ${CLANG_TIDY_PROGRAM} -p ${lint_dir} --quiet ${source})
    set_tests_properties(lint.clang_tidy.${name} PROPERTIES
      LABELS lint FIXTURES_REQUIRED lint_database)
  endforeach()
else()
  message(STATUS "clang-tidy not found (Debian: clang-tidy): lint.clang_tidy not added")
endif()

# The process tests' cases are read through templates (their name field
# names the row), which cppcheck does not follow.
find_program(CPPCHECK_PROGRAM cppcheck)
if(CPPCHECK_PROGRAM)
  add_test(NAME lint.cppcheck
    COMMAND ${CPPCHECK_PROGRAM} --project=${lint_dir}/compile_commands.json
      --enable=warning,style,performance,portability --error-exitcode=1
      --inline-suppr --quiet --library=googletest --suppress=useStlAlgorithm --suppress=*:/usr/*
      --suppress=unusedStructMember:${PROJECT_SOURCE_DIR}/tests/launcher_test.cpp
      --suppress=unusedStructMember:${PROJECT_SOURCE_DIR}/tests/starter_outcome_test.cpp)
  set_tests_properties(lint.cppcheck PROPERTIES LABELS lint FIXTURES_REQUIRED lint_database)
else()
  message(STATUS "cppcheck not found (Debian: cppcheck): lint.cppcheck not added")
endif()

# Python and shell: every script of the tree, known by its first line.
file(GLOB_RECURSE python_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/*.py)
list(FILTER python_sources EXCLUDE REGEX "^${PROJECT_BINARY_DIR}/|/build[^/]*/")
file(GLOB script_candidates CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/scripts/*
  ${PROJECT_SOURCE_DIR}/scripts/lib/* ${PROJECT_SOURCE_DIR}/harness/* ${PROJECT_SOURCE_DIR}/.ci/*
  ${PROJECT_SOURCE_DIR}/debian/*.postinst ${PROJECT_SOURCE_DIR}/debian/*.postrm
  ${PROJECT_SOURCE_DIR}/starter/*.in)
set(shell_sources "")
foreach(candidate IN LISTS script_candidates)
  file(STRINGS ${candidate} first_line LIMIT_COUNT 1)
  if(first_line MATCHES "^#!.*python3$")
    list(APPEND python_sources ${candidate})
  elseif(first_line MATCHES "^#!/bin/(ba)?sh$")
    list(APPEND shell_sources ${candidate})
  endif()
endforeach()

find_program(PYFLAKES_PROGRAM NAMES pyflakes3 pyflakes)
if(PYFLAKES_PROGRAM)
  add_test(NAME lint.pyflakes COMMAND ${PYFLAKES_PROGRAM} ${python_sources})
  set_tests_properties(lint.pyflakes PROPERTIES LABELS lint)
else()
  message(STATUS "pyflakes not found (Debian: pyflakes3): lint.pyflakes not added")
endif()

# Sourced files are read from the root, as the scripts source them.
find_program(SHELLCHECK_PROGRAM shellcheck)
if(SHELLCHECK_PROGRAM)
  add_test(NAME lint.shellcheck
    COMMAND ${SHELLCHECK_PROGRAM} --external-sources --source-path=${PROJECT_SOURCE_DIR}
      --severity=warning ${shell_sources}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(lint.shellcheck PROPERTIES LABELS lint)
else()
  message(STATUS "shellcheck not found (Debian: shellcheck): lint.shellcheck not added")
endif()
