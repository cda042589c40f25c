# Static checks run as tests, so that one ctest run is the whole verdict.
file(GLOB_RECURSE lint_sources CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/launcher/*.cpp ${PROJECT_SOURCE_DIR}/tests/*.cpp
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
      --suppress=unusedStructMember:${PROJECT_SOURCE_DIR}/tests/launcher_test.cpp)
  set_tests_properties(lint.cppcheck PROPERTIES LABELS lint FIXTURES_REQUIRED lint_database)
else()
  message(STATUS "cppcheck not found (Debian: cppcheck): lint.cppcheck not added")
endif()
