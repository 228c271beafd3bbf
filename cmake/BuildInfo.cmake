# The build information compiled into both programs and the fakes. It names the source
# it was built from: in a git checkout the commit at HEAD (its first seven digits are
# the version's build suffix) and that commit's time; the build time is the time of
# the configuration that first saw that commit (SOURCE_DATE_EPOCH when set). Where git
# cannot say (a source archive, a shallow or odd checkout) the values come from the
# cache variables below, or else the commit is forty zeros: unknown, never another.
# A checkout owned by another account (a CI container's mounted tree) is read all the
# same: the queries only read, so that one tree is trusted for them alone.
# A variable given with -D always wins, so a test build of another version is one -D
# away; a value that breaks its format is refused here, never compiled in. A new commit
# reconfigures the build; only what embeds the information is rebuilt.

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
  # A caller's GIT_DIR or GIT_WORK_TREE would point at another repository. Git refuses
  # a checkout that another account owns ("dubious ownership"); every query here only
  # reads, so the tree (by its real path, as git names it) is trusted for these calls.
  file(REAL_PATH "${dir}" here)
  set(git ${CMAKE_COMMAND} -E env --unset=GIT_DIR --unset=GIT_WORK_TREE --unset=GIT_INDEX_FILE
      --unset=GIT_OBJECT_DIRECTORY --unset=GIT_COMMON_DIR ${KESTRUNE_GIT} -c safe.directory=${here} -C ${dir})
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

# ---- every value is checked against its format ----
# The stored text is JSON and a C++ literal: a value that breaks its format (a short
# commit, a number with a leading zero, a quote) is refused with the variable's name,
# so that what is compiled in always reads back as the values given.

# Stops the configuration: <value> of <name>, the variable the user gave (a cache variable
# or SOURCE_DATE_EPOCH of the environment), is not <what>. A refused cache variable, and
# the others named after <what> that were refused with it, are dropped first: the next
# configuration without them starts afresh instead of failing again on a stored value.
function(_kestrune_refuse name value what)
  if(name STREQUAL "SOURCE_DATE_EPOCH")
    set(hint "Set SOURCE_DATE_EPOCH to a valid value, or unset it.")
  else()
    set(hint "Give a valid value with -D${name}=<value>.")
    unset(${name} CACHE)
  endif()
  foreach(also IN LISTS ARGN)
    unset(${also} CACHE)
  endforeach()
  message(FATAL_ERROR "${name} \"${value}\" is not ${what}. ${hint}")
endfunction()

# <out>: whether <text> is a decimal number without sign or leading zeros of at most
# <max> (digits).
function(_kestrune_is_at_most text max out)
  set(ok FALSE)
  if(text MATCHES "^(0|[1-9][0-9]*)$")
    string(LENGTH "${text}" digits)
    string(LENGTH "${max}" max_digits)
    if(digits LESS max_digits OR (digits EQUAL max_digits AND text STRLESS_EQUAL max))
      set(ok TRUE)
    endif()
  endif()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

# The largest numbers the program's version order holds, and the last second that an
# RFC 3339 time can name (9999-12-31T23:59:59+00:00): Unix seconds of a source, a
# build or a publication stay within it.
set(_u64_max 18446744073709551615)
set(_i64_max 9223372036854775807)
set(_seconds_max 253402300799)
set(_seconds_form "Unix seconds (a whole number without sign or leading zeros, at most ${_seconds_max}, which is 9999-12-31T23:59:59+00:00)")

# <out>: whether <text> is an RFC 3339 date and time, its offset matching <offset>
# (a regular expression), with the date (in the years 1970 to 9999, those of Unix
# seconds that RFC 3339 can write) and time of day in range.
function(_kestrune_is_rfc3339 text offset out)
  set(${out} FALSE PARENT_SCOPE)
  set(d "[0-9][0-9]")
  if(NOT text MATCHES "^(${d}${d})-(${d})-(${d})[Tt](${d}):(${d}):(${d})(\\.[0-9]+)?(${offset})$")
    return()
  endif()
  set(year ${CMAKE_MATCH_1})
  set(month ${CMAKE_MATCH_2})
  set(day ${CMAKE_MATCH_3})
  if(year LESS 1970 OR month LESS 1 OR month GREATER 12 OR day LESS 1 OR CMAKE_MATCH_4 GREATER 23 OR CMAKE_MATCH_5 GREATER 59
     OR CMAKE_MATCH_6 GREATER 60)
    return()
  endif()
  set(zone "${CMAKE_MATCH_8}")
  # (if() reads a parenthesized group before MATCHES: the test of the match is nested.)
  if(zone MATCHES "^[+-](${d}):(${d})$")
    if(CMAKE_MATCH_1 GREATER 23 OR CMAKE_MATCH_2 GREATER 59)
      return()
    endif()
  endif()
  set(days 31)
  if(month EQUAL 4 OR month EQUAL 6 OR month EQUAL 9 OR month EQUAL 11)
    set(days 30)
  elseif(month EQUAL 2)
    math(EXPR by4 "${year} % 4")
    math(EXPR by100 "${year} % 100")
    math(EXPR by400 "${year} % 400")
    if(by4 EQUAL 0 AND (NOT by100 EQUAL 0 OR by400 EQUAL 0))
      set(days 29)
    else()
      set(days 28)
    endif()
  endif()
  if(day GREATER days)
    return()
  endif()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

# SOURCE_DATE_EPOCH, when set, stands for the build time (and for the source time where
# nothing else tells it): Unix seconds that the build time can be written from.
set(_epoch "$ENV{SOURCE_DATE_EPOCH}")
if(NOT _epoch STREQUAL "")
  _kestrune_is_at_most("${_epoch}" ${_seconds_max} _ok)
  if(NOT _ok)
    _kestrune_refuse(SOURCE_DATE_EPOCH "${_epoch}" "${_seconds_form}")
  endif()
endif()

# The values given win; then the checkout; then "unknown".
set(_commit "${KESTRUNE_SOURCE_COMMIT}")
if(_commit STREQUAL "")
  set(_commit "${_head_commit}")
endif()
if(_commit STREQUAL "")
  string(REPEAT "0" 40 _commit)
endif()
# Each value's origin is the variable a refusal names: the one the user gave.
set(_source_time "${KESTRUNE_SOURCE_TIMESTAMP}")
set(_source_time_from KESTRUNE_SOURCE_TIMESTAMP)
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
set(_built_at_from KESTRUNE_BUILT_AT)
if(_built_at STREQUAL "")
  set(_built_at "${KESTRUNE_BUILT_AT_SEEN}")
  if(NOT _epoch STREQUAL "")
    set(_built_at_from SOURCE_DATE_EPOCH)
  endif()
endif()
if(_source_time STREQUAL "")
  # A source of unknown age is taken to be as old as the build.
  set(_source_time "${KESTRUNE_BUILT_SECONDS_SEEN}")
  if(NOT _epoch STREQUAL "")
    set(_source_time_from SOURCE_DATE_EPOCH)
  endif()
endif()
set(_version "${KESTRUNE_VERSION}")
if(_version STREQUAL "")
  string(SUBSTRING "${_commit}" 0 7 _suffix)
  set(_version "${PROJECT_VERSION}+${_suffix}")
endif()

# The source revision: 40 lowercase hexadecimal digits.
string(LENGTH "${_commit}" _length)
if(NOT _commit MATCHES "^[0-9a-f]+$" OR NOT _length EQUAL 40)
  _kestrune_refuse(KESTRUNE_SOURCE_COMMIT "${_commit}" "40 lowercase hexadecimal digits")
endif()
# Its time: Unix seconds, a JSON integer.
_kestrune_is_at_most("${_source_time}" ${_seconds_max} _ok)
if(NOT _ok)
  _kestrune_refuse(${_source_time_from} "${_source_time}" "${_seconds_form}")
endif()
# The build time: RFC 3339 in UTC, the offset written as +00:00.
_kestrune_is_rfc3339("${_built_at}" "\\+00:00" _ok)
if(NOT _ok)
  _kestrune_refuse(${_built_at_from} "${_built_at}"
                   "an RFC 3339 time with the offset written as +00:00, in the years 1970 to 9999 (such as 2026-11-12T08:30:00+00:00)")
endif()
if(NOT KESTRUNE_DESKTOP_EDITION STREQUAL "standard")
  _kestrune_refuse(KESTRUNE_DESKTOP_EDITION "${KESTRUNE_DESKTOP_EDITION}" "the edition \"standard\"")
endif()

# The version: a semantic version (the update check reads it so) that the program's own
# version order reads too. Its pre-release part is one the version order knows (alpha,
# a, beta, b, rc, c, preview, pre, post, dev with their numbers, each within what the
# order holds: it would read a larger one as 0); a build suffix is 7 to 40 lowercase
# hexadecimal digits after a four-digit year, and the build information vouches for it:
# the commit begins with it and the source time is above 0. A release's installer is
# named Kestrune_<version>_signed-<7 digits>_x64-setup.exe, one file name of at most 255
# bytes: the version has at most 217.
set(_version_form "a semantic version such as 2026.11.12+1a2b3c4 or 2026.11.12-rc.1")
string(LENGTH "${_version}" _length)
if(_length GREATER 217)
  string(SUBSTRING "${_version}" 0 40 _start)
  _kestrune_refuse(KESTRUNE_VERSION "${_start}..." "${_version_form} (at most 217 bytes, so that a release's installer is named within one file name; this one has ${_length})")
endif()
if(NOT _version MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)(-[0-9A-Za-z.-]+)?(\\+(.*))?$")
  _kestrune_refuse(KESTRUNE_VERSION "${_version}" "${_version_form}")
endif()
set(_major "${CMAKE_MATCH_1}")
set(_pre "${CMAKE_MATCH_4}")
set(_has_suffix "${CMAKE_MATCH_5}")
set(_suffix "${CMAKE_MATCH_6}")
foreach(_number ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3})
  _kestrune_is_at_most("${_number}" ${_u64_max} _ok)
  if(NOT _ok)
    _kestrune_refuse(KESTRUNE_VERSION "${_version}" "${_version_form} (numbers without leading zeros, at most ${_u64_max})")
  endif()
endforeach()
if(NOT _pre STREQUAL "")
  string(SUBSTRING "${_pre}" 1 -1 _identifiers)
  string(REPLACE "." ";" _identifiers "${_identifiers}.")
  list(REMOVE_AT _identifiers -1)
  foreach(_identifier IN LISTS _identifiers)
    if(_identifier STREQUAL "" OR _identifier MATCHES "^0[0-9]+$")
      _kestrune_refuse(KESTRUNE_VERSION "${_version}" "${_version_form} (empty pre-release part, or one with a leading zero)")
    endif()
  endforeach()
  string(TOLOWER "${_pre}" _pre)
  set(_sep "[-._]*")
  if(NOT _pre MATCHES "^${_sep}((alpha|a|beta|b|rc|c|preview|pre)${_sep}([0-9]*)${_sep})?(post${_sep}([0-9]*)${_sep})?(dev${_sep}([0-9]*)${_sep})?$")
    _kestrune_refuse(KESTRUNE_VERSION "${_version}"
                     "${_version_form} (its pre-release part must be alpha, beta, rc, preview, post or dev and a number)")
  endif()
  # The pre-release and development numbers are unsigned, the post-release number signed,
  # all of 64 bits.
  foreach(_part "${CMAKE_MATCH_3}:${_u64_max}" "${CMAKE_MATCH_5}:${_i64_max}" "${CMAKE_MATCH_7}:${_u64_max}")
    string(REGEX MATCH "^0*([0-9]*):(.*)$" _matched "${_part}")
    set(_max "${CMAKE_MATCH_2}")
    if(NOT CMAKE_MATCH_1 STREQUAL "")
      _kestrune_is_at_most("${CMAKE_MATCH_1}" ${_max} _ok)
      if(NOT _ok)
        _kestrune_refuse(KESTRUNE_VERSION "${_version}" "${_version_form} (its pre-release, post-release and development numbers at most ${_u64_max}, ${_i64_max} and ${_u64_max})")
      endif()
    endif()
  endforeach()
endif()
if(NOT _has_suffix STREQUAL "")
  string(LENGTH "${_major}" _length)
  string(LENGTH "${_suffix}" _suffix_length)
  if(NOT _length EQUAL 4 OR NOT _suffix MATCHES "^[0-9a-f]+$" OR _suffix_length LESS 7 OR _suffix_length GREATER 40)
    _kestrune_refuse(KESTRUNE_VERSION "${_version}"
                     "${_version_form} (a build suffix follows a four-digit year and is 7 to 40 lowercase hexadecimal digits)")
  endif()
  string(FIND "${_commit}" "${_suffix}" _at)
  if(NOT _at EQUAL 0)
    _kestrune_refuse(KESTRUNE_VERSION "${_version}" "a version of the source commit ${_commit} (its build suffix must begin the commit)")
  endif()
  if(_source_time STREQUAL "0")
    _kestrune_refuse(${_source_time_from} "${_source_time}" "a source time above 0, which a version with a build suffix needs")
  endif()
endif()

# <out>: the Unix seconds of the second that <text> names, an RFC 3339 time already
# checked by _kestrune_is_rfc3339; empty when <text> names a part of a second (a
# fraction that is not all zeros).
function(_kestrune_rfc3339_seconds text out)
  set(${out} "" PARENT_SCOPE)
  # (A CMake expression holds at most nine groups: the offset is read on its own.)
  string(REGEX MATCH "^([0-9]+)-([0-9]+)-([0-9]+)[Tt]([0-9]+):([0-9]+):([0-9]+)(\\.[0-9]+)?(.*)$" _matched "${text}")
  set(fraction "${CMAKE_MATCH_7}")
  set(zone "${CMAKE_MATCH_8}")
  set(numbers "")
  foreach(i 1 2 3 4 5 6)
    list(APPEND numbers "${CMAKE_MATCH_${i}}")
  endforeach()
  set(sign "")
  if(zone MATCHES "^([+-])([0-9]+):([0-9]+)$")
    set(sign "${CMAKE_MATCH_1}")
    list(APPEND numbers "${CMAKE_MATCH_2}" "${CMAKE_MATCH_3}")
  endif()
  # (math() reads a number as decimal only without its leading zeros.)
  list(TRANSFORM numbers REPLACE "^0+([0-9])" "\\1")
  if(NOT sign STREQUAL "")
    list(GET numbers 6 offset_hours)
    list(GET numbers 7 offset_minutes)
  endif()
  list(GET numbers 0 year)
  list(GET numbers 1 month)
  list(GET numbers 2 day)
  list(GET numbers 3 hour)
  list(GET numbers 4 minute)
  list(GET numbers 5 second)
  if(fraction MATCHES "[1-9]")
    return()
  endif()
  # Days since 1970-01-01 of a Gregorian date, counted in years that begin in March.
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
    math(EXPR month "${month} + 9")
  else()
    math(EXPR month "${month} - 3")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR of_era "${year} - ${era} * 400")
  math(EXPR of_year "(153 * ${month} + 2) / 5 + ${day} - 1")
  math(EXPR days "${era} * 146097 + ${of_era} * 365 + ${of_era} / 4 - ${of_era} / 100 + ${of_year} - 719468")
  math(EXPR seconds "${days} * 86400 + ${hour} * 3600 + ${minute} * 60 + ${second}")
  if(sign STREQUAL "+")
    math(EXPR seconds "${seconds} - ${offset_hours} * 3600 - ${offset_minutes} * 60")
  elseif(sign STREQUAL "-")
    math(EXPR seconds "${seconds} + ${offset_hours} * 3600 + ${offset_minutes} * 60")
  endif()
  set(${out} "${seconds}" PARENT_SCOPE)
endfunction()

# A published build: an RFC 3339 publication time and its Unix seconds, both or neither,
# naming the same second. Every client's release check reads `published_at` so ("T" and
# "Z" in capitals, no leap second, no part of a second) and refuses a build whose
# `publication_timestamp` names another second.
if(NOT KESTRUNE_PUBLISHED_AT STREQUAL "")
  set(_published_form "an RFC 3339 time in the years 1970 to 9999 (such as 2026-12-01T12:00:00Z)")
  _kestrune_is_rfc3339("${KESTRUNE_PUBLISHED_AT}" "Z|[+-][0-9][0-9]:[0-9][0-9]" _ok)
  if(NOT _ok OR NOT KESTRUNE_PUBLISHED_AT MATCHES "^[^T]*T[0-9][0-9]:[0-9][0-9]:([0-5][0-9])")
    _kestrune_refuse(KESTRUNE_PUBLISHED_AT "${KESTRUNE_PUBLISHED_AT}"
                     "${_published_form}, with \"T\" and \"Z\" in capitals and no leap second, as every release check reads it"
                     KESTRUNE_PUBLICATION_TIMESTAMP)
  endif()
  _kestrune_is_at_most("${KESTRUNE_PUBLICATION_TIMESTAMP}" ${_seconds_max} _ok)
  if(NOT _ok OR KESTRUNE_PUBLICATION_TIMESTAMP STREQUAL "0")
    _kestrune_refuse(KESTRUNE_PUBLICATION_TIMESTAMP "${KESTRUNE_PUBLICATION_TIMESTAMP}"
                     "the Unix seconds of the publication, above 0 and at most ${_seconds_max}, which a published build needs"
                     KESTRUNE_PUBLISHED_AT)
  endif()
  _kestrune_rfc3339_seconds("${KESTRUNE_PUBLISHED_AT}" _published_seconds)
  if(_published_seconds STREQUAL "")
    _kestrune_refuse(KESTRUNE_PUBLISHED_AT "${KESTRUNE_PUBLISHED_AT}"
                     "a whole second, as KESTRUNE_PUBLICATION_TIMESTAMP \"${KESTRUNE_PUBLICATION_TIMESTAMP}\" is: every release check refuses a build whose publication time holds a part of a second"
                     KESTRUNE_PUBLICATION_TIMESTAMP)
  endif()
  if(NOT _published_seconds STREQUAL KESTRUNE_PUBLICATION_TIMESTAMP)
    _kestrune_refuse(KESTRUNE_PUBLICATION_TIMESTAMP "${KESTRUNE_PUBLICATION_TIMESTAMP}"
                     "the second that KESTRUNE_PUBLISHED_AT \"${KESTRUNE_PUBLISHED_AT}\" names, ${_published_seconds}: every release check refuses a build whose two publication times differ"
                     KESTRUNE_PUBLISHED_AT)
  endif()
elseif(NOT KESTRUNE_PUBLICATION_TIMESTAMP STREQUAL "")
  _kestrune_refuse(KESTRUNE_PUBLICATION_TIMESTAMP "${KESTRUNE_PUBLICATION_TIMESTAMP}"
                   "usable without KESTRUNE_PUBLISHED_AT")
endif()

# What the rest of the build uses (the web interface shows them too).
set(KESTRUNE_VERSION "${_version}")
set(KESTRUNE_SOURCE_COMMIT "${_commit}")
set(KESTRUNE_SOURCE_TIMESTAMP "${_source_time}")
set(KESTRUNE_BUILT_AT "${_built_at}")

# Stored as one line, members in record order, one blank after every colon and comma.
set(_bi "{\"version\": \"${KESTRUNE_VERSION}\", \"source_commit\": \"${KESTRUNE_SOURCE_COMMIT}\", \"source_timestamp\": ${KESTRUNE_SOURCE_TIMESTAMP}, \"built_at\": \"${KESTRUNE_BUILT_AT}\", \"desktop_edition\": \"${KESTRUNE_DESKTOP_EDITION}\"")
if(NOT KESTRUNE_PUBLISHED_AT STREQUAL "")
  string(APPEND _bi ", \"published_at\": \"${KESTRUNE_PUBLISHED_AT}\", \"publication_timestamp\": ${KESTRUNE_PUBLICATION_TIMESTAMP}")
endif()
string(APPEND _bi "}")
# The checks above keep every value inside its string or number; this holds the text to
# them: it must read back as JSON with each member as given.
foreach(_member version:KESTRUNE_VERSION source_commit:KESTRUNE_SOURCE_COMMIT
                source_timestamp:KESTRUNE_SOURCE_TIMESTAMP built_at:KESTRUNE_BUILT_AT
                desktop_edition:KESTRUNE_DESKTOP_EDITION)
  string(REPLACE ":" ";" _member "${_member}")
  list(GET _member 0 _key)
  list(GET _member 1 _name)
  string(JSON _read ERROR_VARIABLE _error GET "${_bi}" ${_key})
  if(_error OR NOT _read STREQUAL "${${_name}}")
    message(FATAL_ERROR "The build information does not read back as given (${_key}): ${_bi}")
  endif()
endforeach()
set(KESTRUNE_BUILD_INFO_TEXT "${_bi}")
message(STATUS "Build information: ${KESTRUNE_BUILD_INFO_TEXT}")
set(KESTRUNE_BUILD_INFO_FILE ${CMAKE_BINARY_DIR}/generated/build_info.cc)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_info.cc.in ${KESTRUNE_BUILD_INFO_FILE} @ONLY)
