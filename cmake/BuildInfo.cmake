# The build information compiled into both programs and the fakes. It names the source
# it was built from: in a git checkout the commit at HEAD (its first seven digits are
# the version's build suffix) and that commit's time; the build time is the time of
# the configuration that first saw that commit (SOURCE_DATE_EPOCH when set). Where git
# cannot say (a source archive, a shallow or odd checkout) the values come from the
# cache variables below, or else the commit is forty zeros: unknown, never another.
# A variable given with -D always wins, so a test build of another version is one -D
# away. A new commit reconfigures the build; only what embeds the information is
# rebuilt.

# Build folders configured before the information came from the source hold invented
# defaults in their cache; they were never given by anyone.
foreach(stale "KESTRUNE_VERSION=2026.11.12+6ec31af"
              "KESTRUNE_SOURCE_COMMIT=6ec31af9d2b4e8c1a7f3056e4b9d2c8a1f7e3b05"
              "KESTRUNE_SOURCE_TIMESTAMP=1794441600"
              "KESTRUNE_BUILT_AT=2026-11-12T00:00:00+00:00")
  string(FIND "${stale}" "=" eq)
  string(SUBSTRING "${stale}" 0 ${eq} name)
  math(EXPR eq "${eq} + 1")
  string(SUBSTRING "${stale}" ${eq} -1 value)
  if("$CACHE{${name}}" STREQUAL value)
    unset(${name} CACHE)
  endif()
endforeach()

set(KESTRUNE_VERSION "" CACHE STRING "Release version (empty: the project version and the commit's first seven digits)")
set(KESTRUNE_SOURCE_COMMIT "" CACHE STRING "Source revision, 40 lowercase hex digits (empty: the checkout's HEAD)")
set(KESTRUNE_SOURCE_TIMESTAMP "" CACHE STRING "Unix seconds of the source revision (empty: the commit's time)")
set(KESTRUNE_BUILT_AT "" CACHE STRING "RFC 3339 build time (empty: SOURCE_DATE_EPOCH or the configuration's time)")
set(KESTRUNE_DESKTOP_EDITION "standard" CACHE STRING "Desktop edition")
set(KESTRUNE_PUBLISHED_AT "" CACHE STRING "Publication time of a published build (empty: unpublished)")
set(KESTRUNE_PUBLICATION_TIMESTAMP "" CACHE STRING "Unix seconds of publication (empty: unpublished)")

# kestrune_source_revision(<dir> <commit-var> <timestamp-var> <depends-var>): the
# commit at HEAD of the checkout whose top folder is <dir> and its Unix time, or empty
# values when git cannot say; <depends-var> gets the files that change when HEAD moves.
function(kestrune_source_revision dir commit_var time_var depends_var)
  set(${commit_var} "" PARENT_SCOPE)
  set(${time_var} "" PARENT_SCOPE)
  set(${depends_var} "" PARENT_SCOPE)
  find_program(KESTRUNE_GIT git)
  if(NOT KESTRUNE_GIT)
    return()
  endif()
  # A caller's GIT_DIR or GIT_WORK_TREE would point at another repository.
  set(git ${CMAKE_COMMAND} -E env --unset=GIT_DIR --unset=GIT_WORK_TREE --unset=GIT_INDEX_FILE
      --unset=GIT_OBJECT_DIRECTORY --unset=GIT_COMMON_DIR ${KESTRUNE_GIT} -C ${dir})
  execute_process(COMMAND ${git} rev-parse --path-format=absolute --show-toplevel --git-path HEAD
                          --git-path packed-refs --git-path logs/HEAD --symbolic-full-name HEAD
                  OUTPUT_VARIABLE paths RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    return()
  endif()
  string(REPLACE "\n" ";" paths "${paths}")
  list(LENGTH paths count)
  if(NOT count EQUAL 5)
    return()
  endif()
  list(GET paths 0 top)
  # A source tree unpacked inside some other repository is not that repository's HEAD.
  file(REAL_PATH "${top}" top)
  file(REAL_PATH "${dir}" here)
  if(NOT top STREQUAL here)
    return()
  endif()
  execute_process(COMMAND ${git} -c log.showSignature=false show -s --format=%H/%ct HEAD
                  OUTPUT_VARIABLE head RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR NOT head MATCHES "^([0-9a-f]+)/([0-9]+)$")
    return()
  endif()
  set(commit ${CMAKE_MATCH_1})
  set(time ${CMAKE_MATCH_2})
  string(LENGTH "${commit}" length)
  if(NOT length EQUAL 40 OR time LESS_EQUAL 0)
    return()
  endif()
  # HEAD itself (a checkout), the branch it names (a commit: the folder of the loose
  # ref changes even when the branch was packed before), the packed refs and the log.
  list(GET paths 1 head_file)
  list(GET paths 2 packed)
  list(GET paths 3 log)
  list(GET paths 4 ref)
  set(depends ${head_file})
  if(ref MATCHES "^refs/")
    execute_process(COMMAND ${git} rev-parse --path-format=absolute --git-path ${ref}
                    OUTPUT_VARIABLE ref_file RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0)
      get_filename_component(ref_folder "${ref_file}" DIRECTORY)
      list(APPEND depends ${ref_file} ${ref_folder})
    endif()
  endif()
  list(APPEND depends ${packed} ${log})
  set(existing "")
  foreach(file ${depends})
    # A dependency that does not exist would reconfigure every build.
    if(EXISTS ${file})
      list(APPEND existing ${file})
    endif()
  endforeach()
  set(${commit_var} ${commit} PARENT_SCOPE)
  set(${time_var} ${time} PARENT_SCOPE)
  set(${depends_var} ${existing} PARENT_SCOPE)
endfunction()

kestrune_source_revision(${CMAKE_SOURCE_DIR} _head_commit _head_time _head_depends)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_head_depends})

# The values given win; then the checkout; then "unknown".
set(_commit "${KESTRUNE_SOURCE_COMMIT}")
if(_commit STREQUAL "")
  set(_commit "${_head_commit}")
endif()
if(_commit STREQUAL "")
  string(REPEAT "0" 40 _commit)
endif()
set(_source_time "${KESTRUNE_SOURCE_TIMESTAMP}")
if(_source_time STREQUAL "" AND _commit STREQUAL _head_commit)
  set(_source_time "${_head_time}")
endif()
# The build time changes only with what it stands for, so that a reconfiguration at the
# same commit leaves the generated file, and everything linked with it, alone.
set(_built_key "${_commit}/$ENV{SOURCE_DATE_EPOCH}")
if(NOT _built_key STREQUAL KESTRUNE_BUILT_FOR OR KESTRUNE_BUILT_AT_SEEN STREQUAL "")
  string(TIMESTAMP _now "%Y-%m-%dT%H:%M:%S+00:00" UTC)
  string(TIMESTAMP _now_seconds "%s" UTC)
  set(KESTRUNE_BUILT_FOR "${_built_key}" CACHE INTERNAL "")
  set(KESTRUNE_BUILT_AT_SEEN "${_now}" CACHE INTERNAL "")
  set(KESTRUNE_BUILT_SECONDS_SEEN "${_now_seconds}" CACHE INTERNAL "")
endif()
set(_built_at "${KESTRUNE_BUILT_AT}")
if(_built_at STREQUAL "")
  set(_built_at "${KESTRUNE_BUILT_AT_SEEN}")
endif()
if(_source_time STREQUAL "")
  # A source of unknown age is taken to be as old as the build.
  set(_source_time "${KESTRUNE_BUILT_SECONDS_SEEN}")
endif()
set(_version "${KESTRUNE_VERSION}")
if(_version STREQUAL "")
  string(SUBSTRING "${_commit}" 0 7 _suffix)
  set(_version "${PROJECT_VERSION}+${_suffix}")
endif()

if(NOT _commit MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "KESTRUNE_SOURCE_COMMIT must be lowercase hexadecimal")
endif()
if(NOT _source_time MATCHES "^[0-9]+$")
  message(FATAL_ERROR "KESTRUNE_SOURCE_TIMESTAMP must be a whole number")
endif()

# What the rest of the build uses (the web interface shows them too).
set(KESTRUNE_VERSION "${_version}")
set(KESTRUNE_SOURCE_COMMIT "${_commit}")
set(KESTRUNE_SOURCE_TIMESTAMP "${_source_time}")
set(KESTRUNE_BUILT_AT "${_built_at}")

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
message(STATUS "Build information: ${KESTRUNE_BUILD_INFO_TEXT}")
set(KESTRUNE_BUILD_INFO_FILE ${CMAKE_BINARY_DIR}/generated/build_info.cc)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_info.cc.in ${KESTRUNE_BUILD_INFO_FILE} @ONLY)
