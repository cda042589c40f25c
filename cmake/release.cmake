# The release, as debian/changelog's first entry says it: its version must
# be the project's, and its date is the manual page's (ZOZIR_RELEASE_DATE,
# "December 20, 2026").
file(STRINGS ${PROJECT_SOURCE_DIR}/debian/changelog changelog_head LIMIT_COUNT 1)
file(STRINGS ${PROJECT_SOURCE_DIR}/debian/changelog release_line REGEX "^ -- " LIMIT_COUNT 1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/debian/changelog)
if(NOT changelog_head MATCHES "^zozir-urevi \\(${PROJECT_VERSION}(-[^)]*)?\\) ")
  message(FATAL_ERROR "debian/changelog's first entry is not version ${PROJECT_VERSION}: "
    "${changelog_head}")
endif()
if(NOT release_line MATCHES ", ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ")
  message(FATAL_ERROR "debian/changelog: no date in its first entry: ${release_line}")
endif()
set(day ${CMAKE_MATCH_1})
set(year ${CMAKE_MATCH_3})
set(months Jan January Feb February Mar March Apr April May May Jun June Jul July
  Aug August Sep September Oct October Nov November Dec December)
list(FIND months ${CMAKE_MATCH_2} at)
if(at EQUAL -1)
  message(FATAL_ERROR "debian/changelog: no month named ${CMAKE_MATCH_2}")
endif()
math(EXPR at "${at} + 1")
list(GET months ${at} month)
math(EXPR day "${day}")  # no leading zero
set(ZOZIR_RELEASE_DATE "${month} ${day}, ${year}")
