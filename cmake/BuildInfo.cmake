# The build information compiled into both programs and the fakes. Every member is a
# cache variable, so a test build of another version is one -D away.
set(KESTRUNE_VERSION "2026.11.12+6ec31af" CACHE STRING "Release version")
set(KESTRUNE_SOURCE_COMMIT "6ec31af9d2b4e8c1a7f3056e4b9d2c8a1f7e3b05" CACHE STRING "40 lowercase hex digits")
set(KESTRUNE_SOURCE_TIMESTAMP "1794441600" CACHE STRING "Unix seconds of the source revision")
set(KESTRUNE_BUILT_AT "2026-11-12T00:00:00+00:00" CACHE STRING "RFC 3339 build time")
set(KESTRUNE_DESKTOP_EDITION "standard" CACHE STRING "Desktop edition")
set(KESTRUNE_PUBLISHED_AT "" CACHE STRING "Publication time of a published build (empty: unpublished)")
set(KESTRUNE_PUBLICATION_TIMESTAMP "" CACHE STRING "Unix seconds of publication (empty: unpublished)")

if(NOT KESTRUNE_SOURCE_COMMIT MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "KESTRUNE_SOURCE_COMMIT must be lowercase hexadecimal")
endif()
if(NOT KESTRUNE_SOURCE_TIMESTAMP MATCHES "^[0-9]+$")
  message(FATAL_ERROR "KESTRUNE_SOURCE_TIMESTAMP must be a whole number")
endif()

# Stored as one line, members in record order, one blank after every colon and comma.
set(_bi "{\"version\": \"${KESTRUNE_VERSION}\", \"source_commit\": \"${KESTRUNE_SOURCE_COMMIT}\", \"source_timestamp\": ${KESTRUNE_SOURCE_TIMESTAMP}, \"built_at\": \"${KESTRUNE_BUILT_AT}\", \"desktop_edition\": \"${KESTRUNE_DESKTOP_EDITION}\"")
if(NOT KESTRUNE_PUBLISHED_AT STREQUAL "")
  if(NOT KESTRUNE_PUBLICATION_TIMESTAMP MATCHES "^[0-9]+$")
    message(FATAL_ERROR "a published build needs KESTRUNE_PUBLICATION_TIMESTAMP")
  endif()
  string(APPEND _bi ", \"published_at\": \"${KESTRUNE_PUBLISHED_AT}\", \"publication_timestamp\": ${KESTRUNE_PUBLICATION_TIMESTAMP}")
endif()
string(APPEND _bi "}")
set(KESTRUNE_BUILD_INFO_TEXT "${_bi}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_info.cc.in ${CMAKE_BINARY_DIR}/generated/build_info.cc @ONLY)
