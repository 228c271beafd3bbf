# Where the build information comes from, tried with real git checkouts:
#   cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch folder> -DGENERATOR=<generator> -DPART=<part> -P BuildInfoTest.cmake
# The cases come in parts (the macros part_<part>), each a test of its own that runs beside
# the others in a folder of its own, WORK_DIR/<part>; src/common/CMakeLists.txt adds a test
# for each. The part `tree` configures the tree itself; the others use a small project made
# of the tree's build-information files, in a checkout that each part makes for itself.
cmake_minimum_required(VERSION 3.25)
find_program(GIT git REQUIRED)

set(failures 0)
macro(expect what got want)
  if(NOT "${got}" STREQUAL "${want}")
    message(SEND_ERROR "${what}: got '${got}', want '${want}'")
    math(EXPR failures "${failures} + 1")
  endif()
endmacro()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${rc}):\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# The members of the build information that <pattern> finds in <source>, as
# <prefix>_version, <prefix>_source_commit and so on.
function(read_info source pattern prefix)
  if(NOT source MATCHES "${pattern}")
    message(FATAL_ERROR "no build information in:\n${source}")
  endif()
  set(text "${CMAKE_MATCH_1}")
  foreach(member version source_commit source_timestamp built_at)
    string(JSON value GET "${text}" ${member})
    set(${prefix}_${member} "${value}" PARENT_SCOPE)
  endforeach()
endfunction()

# What a configuration printed.
set(printed "-- Build information: ([^\n]*)")

# (The test reads every checkout, whoever owns it.)
function(head_of dir commit_var time_var)
  run(${GIT} -c safe.directory=* -C ${dir} rev-parse HEAD)
  string(STRIP "${run_output}" commit)
  run(${GIT} -c safe.directory=* -C ${dir} show -s --format=%ct HEAD)
  string(STRIP "${run_output}" time)
  set(${commit_var} ${commit} PARENT_SCOPE)
  set(${time_var} ${time} PARENT_SCOPE)
endfunction()

# ---- the tree at HEAD (a tree that is no checkout of its own names no commit) ----
macro(part_tree)
  execute_process(COMMAND ${GIT} -c safe.directory=* -C ${SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0)
    file(REAL_PATH "${top}" top)
  endif()
  file(REAL_PATH "${SOURCE_DIR}" here)
  if(rc EQUAL 0 AND top STREQUAL here)
    head_of(${SOURCE_DIR} tree_commit tree_time)
  else()
    string(REPEAT "0" 40 tree_commit)
    set(tree_time "")
  endif()
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/tree-build -G ${GENERATOR})
  read_info("${run_output}" "${printed}" tree)
  expect("tree commit" "${tree_source_commit}" "${tree_commit}")
  if(tree_time)
    expect("tree commit time" "${tree_source_timestamp}" "${tree_time}")
  endif()
  string(SUBSTRING "${tree_commit}" 0 7 short)
  expect("tree version" "${tree_version}" "2026.11.12+${short}")
  file(REMOVE_RECURSE ${WORK_DIR}/tree-build)
endmacro()

# ---- a small project with the same build information, in a checkout of its own ----
# (Every part but `tree` makes it, at the end.)
function(commit dir time message)
  set(ENV{GIT_AUTHOR_DATE} "@${time} +0000")
  set(ENV{GIT_COMMITTER_DATE} "@${time} +0000")
  run(${GIT} -C ${dir} add -A)
  run(${GIT} -C ${dir} commit -q --allow-empty -m ${message})
endfunction()

# The information compiled into the probe's build at <build>.
function(read_built build prefix)
  file(READ ${build}/generated/build_info.cc source)
  read_info("${source}" "R\"kestrune\\(([^\n]*)\\)kestrune\"" built)
  foreach(member version source_commit source_timestamp built_at)
    set(${prefix}_${member} "${built_${member}}" PARENT_SCOPE)
  endforeach()
endfunction()

function(expect_head build dir what)
  read_built(${build} got)
  head_of(${dir} commit time)
  string(SUBSTRING "${commit}" 0 7 short)
  expect("${what}: commit" "${got_source_commit}" "${commit}")
  expect("${what}: commit time" "${got_source_timestamp}" "${time}")
  expect("${what}: version" "${got_version}" "2026.11.12+${short}")
  expect("${what}: build time" "${got_built_at}" "2027-01-15T08:00:00+00:00")
  set(failures ${failures} PARENT_SCOPE)
endfunction()

# A build after a new commit carries it, with nothing else to do on the next build.
function(build_picks_up_commits dir what)
  run(${CMAKE_COMMAND} -S ${dir} -B ${dir}/build -G ${GENERATOR})
  run(${CMAKE_COMMAND} --build ${dir}/build)
  expect_head(${dir}/build ${dir} "${what}, first build")
  commit(${dir} 1700000200 "second")
  run(${CMAKE_COMMAND} --build ${dir}/build)
  expect_head(${dir}/build ${dir} "${what}, after a commit")
  run(${CMAKE_COMMAND} --build ${dir}/build)
  if(NOT run_output MATCHES "no work to do")
    message(SEND_ERROR "${what}: a build without changes rebuilt:\n${run_output}")
    math(EXPR failures "${failures} + 1")
  endif()
  set(failures ${failures} PARENT_SCOPE)
endfunction()

# Values that break their format, or that the program cannot hold (a time past what
# RFC 3339 writes, a version number the version order would read as 0), are refused at
# configure, each with a message naming the variable the user gave, and nothing is
# generated: no quote reaches the C++ source or the JSON. A refusal does not stick: the
# same build folder configured again without the refused values takes the defaults.
# <refused_env> (VAR=value items) is the environment of the refused configuration,
# <refused_source> its source (the checkout when unset).
function(expect_refused message)
  set(build ${WORK_DIR}/refused)
  set(source ${repo})
  if(refused_source)
    set(source ${refused_source})
  endif()
  set(configure ${CMAKE_COMMAND} -S ${source} -B ${build} -G ${GENERATOR} ${ARGN})
  if(refused_env)
    list(PREPEND configure ${CMAKE_COMMAND} -E env ${refused_env})
  endif()
  execute_process(COMMAND ${configure} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " err "${err}")
  string(FIND "${err}" "${message}" at)
  string(SUBSTRING "${ARGN}" 0 200 given)
  if(rc EQUAL 0 OR at LESS 0 OR EXISTS ${build}/generated/build_info.cc)
    string(SUBSTRING "${err}" 0 2000 err)
    message(SEND_ERROR "${refused_env} ${given}: want the configuration refused with '${message}', got (${rc}):\n${out}${err}")
    math(EXPR failures "${failures} + 1")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${source} -B ${build} -G ${GENERATOR}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT EXISTS ${build}/generated/build_info.cc)
    string(SUBSTRING "${err}" 0 2000 err)
    message(SEND_ERROR "${refused_env} ${given}: the refusal sticks, the next configuration without it fails (${rc}):\n${out}${err}")
    math(EXPR failures "${failures} + 1")
  endif()
  file(REMOVE_RECURSE ${build})
  set(failures ${failures} PARENT_SCOPE)
endfunction()

# What a build is given with -D in a checkout and in a copy without git.
set(given -DKESTRUNE_VERSION=2030.1.2+abcdef0 -DKESTRUNE_SOURCE_COMMIT=abcdef0123456789abcdef0123456789abcdef01
          -DKESTRUNE_SOURCE_TIMESTAMP=1900000000 -DKESTRUNE_BUILT_AT=2030-03-17T17:46:40+00:00)
# The commit that a given version is checked against.
set(commit_d -DKESTRUNE_SOURCE_COMMIT=abcdef0123456789abcdef0123456789abcdef01)
# The longest version a release can have, and what lies past it.
string(REPEAT "9" 20000 digits)
string(REPEAT "-" 135 dashes)
set(longest "2030.1.2-rc${dashes}.18446744073709551615.post.9223372036854775807.dev.18446744073709551615")

# ---- a build picks up new commits, in a checkout and in a worktree ----
macro(part_commits)
  build_picks_up_commits(${repo} "checkout")
  # A branch whose ref was packed gets its loose ref back with the next commit.
  run(${GIT} -C ${repo} pack-refs --all)
  commit(${repo} 1700000300 "third")
  run(${CMAKE_COMMAND} --build ${repo}/build)
  expect_head(${repo}/build ${repo} "checkout, packed branch")

  run(${GIT} -C ${repo} worktree add -q -b other ${WORK_DIR}/worktree)
  build_picks_up_commits(${WORK_DIR}/worktree "worktree")
endmacro()

# ---- values given with -D win, in a checkout too; values at the edges of their formats ----
macro(part_given)
  # Values given with -D win, in a checkout too.
  run(${CMAKE_COMMAND} -S ${repo} -B ${repo}/build-given -G ${GENERATOR} ${given})
  read_built(${repo}/build-given got)
  expect("given in a checkout" "${got_version}/${got_source_commit}/${got_source_timestamp}/${got_built_at}"
         "2030.1.2+abcdef0/abcdef0123456789abcdef0123456789abcdef01/1900000000/2030-03-17T17:46:40+00:00")

  # The two publication times, naming the same second in any form the release check
  # reads, are taken as given.
  foreach(case 2030-03-18T00:00:00.000Z=1900022400 2030-03-17T19:00:00-05:00=1900022400 1970-01-01T00:00:01Z=1
               2028-02-29T12:00:00+00:00=1835438400 2100-03-01T00:00:00Z=4107542400 9999-12-31T23:59:59Z=253402300799
               1970-01-01T05:30:01+05:30=1)
    string(REPLACE "=" ";" case "${case}")
    list(GET case 0 published_at)
    list(GET case 1 timestamp)
    run(${CMAKE_COMMAND} -S ${repo} -B ${WORK_DIR}/published -G ${GENERATOR} -DKESTRUNE_PUBLISHED_AT=${published_at}
        -DKESTRUNE_PUBLICATION_TIMESTAMP=${timestamp})
    file(READ ${WORK_DIR}/published/generated/build_info.cc source)
    string(FIND "${source}" ", \"published_at\": \"${published_at}\", \"publication_timestamp\": ${timestamp}}" at)
    if(at LESS 0)
      message(SEND_ERROR "${published_at} and ${timestamp}: not taken as given:\n${source}")
      math(EXPR failures "${failures} + 1")
    endif()
    file(REMOVE_RECURSE ${WORK_DIR}/published)
  endforeach()

  # Values at the edges of their formats are taken as given.
  run(${CMAKE_COMMAND} -S ${repo} -B ${repo}/build-edges -G ${GENERATOR} -DKESTRUNE_VERSION=2030.1.2-rc.1.post2.dev3
      -DKESTRUNE_SOURCE_TIMESTAMP=253402300799 -DKESTRUNE_BUILT_AT=2028-02-29t23:59:60.25+00:00
      -DKESTRUNE_PUBLISHED_AT=2030-03-18T02:00:00+02:00 -DKESTRUNE_PUBLICATION_TIMESTAMP=1900022400)
  read_built(${repo}/build-edges got)
  head_of(${repo} commit time)
  expect("edge values" "${got_version}/${got_source_commit}/${got_source_timestamp}/${got_built_at}"
         "2030.1.2-rc.1.post2.dev3/${commit}/253402300799/2028-02-29t23:59:60.25+00:00")
  run(${CMAKE_COMMAND} -S ${repo} -B ${repo}/build-longest -G ${GENERATOR} -DKESTRUNE_VERSION=${longest}
      -DKESTRUNE_BUILT_AT=1970-01-01T00:00:00+00:00)
  read_built(${repo}/build-longest got)
  expect("longest version" "${got_version}/${got_built_at}" "${longest}/1970-01-01T00:00:00+00:00")
  # The first and the last second SOURCE_DATE_EPOCH can stand for.
  foreach(epoch 0=1970-01-01T00:00:00+00:00 253402300799=9999-12-31T23:59:59+00:00)
    string(REGEX MATCH "^([0-9]+)=(.*)$" epoch "${epoch}")
    set(seconds ${CMAKE_MATCH_1})
    set(built_at ${CMAKE_MATCH_2})
    run(${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${seconds} ${CMAKE_COMMAND} -S ${repo} -B ${repo}/build-epoch-${seconds} -G ${GENERATOR})
    read_built(${repo}/build-epoch-${seconds} got)
    # (The source time stays the commit's.)
    expect("SOURCE_DATE_EPOCH ${seconds}" "${got_built_at}/${got_source_timestamp}" "${built_at}/${time}")
  endforeach()
  file(READ ${repo}/build-edges/generated/build_info.cc source)
  if(NOT source MATCHES [=[, "published_at": "2030-03-18T02:00:00\+02:00", "publication_timestamp": 1900022400}]=])
    message(SEND_ERROR "edge values: no publication members in:\n${source}")
    math(EXPR failures "${failures} + 1")
  endif()
endmacro()

# ---- refused values: the source commit and its time ----
macro(part_refused_source)
  expect_refused([=[KESTRUNE_SOURCE_COMMIT "abc" is not 40 lowercase hexadecimal digits]=]
                 -DKESTRUNE_SOURCE_COMMIT=abc)
  expect_refused([=[KESTRUNE_SOURCE_COMMIT "ABCDEF0123456789ABCDEF0123456789ABCDEF01" is not 40 lowercase]=]
                 -DKESTRUNE_SOURCE_COMMIT=ABCDEF0123456789ABCDEF0123456789ABCDEF01)
  expect_refused([=[KESTRUNE_SOURCE_COMMIT "abcdef0123456789abcdef0123456789abcdef012" is not 40]=]
                 -DKESTRUNE_SOURCE_COMMIT=abcdef0123456789abcdef0123456789abcdef012)
  foreach(time 0123 -5 1.9e9 [=[1900000000"]=] 253402300800 18446744073709551615 18446744073709551616)
    expect_refused("KESTRUNE_SOURCE_TIMESTAMP \"${time}\" is not Unix seconds" -DKESTRUNE_SOURCE_TIMESTAMP=${time})
  endforeach()
  expect_refused([=[KESTRUNE_SOURCE_TIMESTAMP "0" is not a source time above 0]=]
                 ${commit_d} -DKESTRUNE_VERSION=2030.1.2+abcdef0 -DKESTRUNE_SOURCE_TIMESTAMP=0)
endmacro()

# ---- refused values: SOURCE_DATE_EPOCH ----
macro(part_refused_source_date_epoch)
  # SOURCE_DATE_EPOCH is named itself, never the build time made from it.
  foreach(epoch -5 253402300800 18446744073709551616 0012 1e3 abc)
    set(refused_env SOURCE_DATE_EPOCH=${epoch})
    expect_refused("SOURCE_DATE_EPOCH \"${epoch}\" is not Unix seconds (a whole number without sign or leading zeros, at most 253402300799")
  endforeach()
  unset(refused_env)
endmacro()

# ---- refused values: a build time given with -D ----
macro(part_refused_built_at)
  foreach(time [=[2030-03-17T17:46:40"]=] 2030-03-17T17:46:40Z 2030-03-17T17:46:40+01:00 2030-02-29T17:46:40+00:00
               2030-04-31T00:00:00+00:00 2030-03-17T24:00:00+00:00 "2030-03-17 17:46:40+00:00"
               1969-12-31T23:59:59+00:00 0000-01-01T00:00:00+00:00)
    expect_refused("KESTRUNE_BUILT_AT \"${time}\" is not an RFC 3339 time with the offset written as +00:00"
                   -DKESTRUNE_BUILT_AT=${time})
  endforeach()
endmacro()

# ---- refused values: a version that is not one ----
macro(part_refused_version)
  foreach(version [=[2030.1.2"]=] [=[2030.1.2+abcdef0"]=] 2030.1 2030.01.2 v2030.1.2 2030.1.2+
                  2030.1.2-beta.x 2030.1.2-rc.01 2030.1.2-rc..1 2030.1.2+abcdef0.1)
    expect_refused("KESTRUNE_VERSION \"${version}\" is not a semantic version" ${commit_d} -DKESTRUNE_VERSION=${version})
  endforeach()
  foreach(version 30.1.2+abcdef0 2030.1.2+abcdef 2030.1.2+ABCDEF0)
    expect_refused("KESTRUNE_VERSION \"${version}\" is not a semantic version such as 2026.11.12+1a2b3c4 or 2026.11.12-rc.1 (a build suffix"
                   ${commit_d} -DKESTRUNE_VERSION=${version})
  endforeach()
endmacro()

# ---- refused values: a version past what the version order and an installer's name hold,
# or of another commit ----
macro(part_refused_version_bounds)
  # Pre-release, post-release and development numbers the version order cannot hold.
  foreach(version 2030.1.2-rc.18446744073709551616 2030.1.2-post.9223372036854775808 2030.1.2-dev.18446744073709551616
                  2030.1.2-rc.1.post.2.dev.99999999999999999999999)
    expect_refused("KESTRUNE_VERSION \"${version}\" is not a semantic version such as 2026.11.12+1a2b3c4 or 2026.11.12-rc.1 (its pre-release, post-release and development numbers at most"
                   ${commit_d} -DKESTRUNE_VERSION=${version})
  endforeach()
  # Longer than a release's installer can be named for: a 20,000-digit pre-release, and one
  # byte past the longest version.
  string(LENGTH "${longest}" length)
  expect("longest version" "${length}" 217)
  foreach(version 2030.1.2-rc.${digits} 2030.1.2-rc-${dashes}.18446744073709551615.post.9223372036854775807.dev.18446744073709551615)
    string(SUBSTRING "${version}" 0 40 start)
    expect_refused("KESTRUNE_VERSION \"${start}...\" is not a semantic version such as 2026.11.12+1a2b3c4 or 2026.11.12-rc.1 (at most 217 bytes"
                   ${commit_d} -DKESTRUNE_VERSION=${version})
  endforeach()
  expect_refused([=[KESTRUNE_VERSION "2030.1.2+abcdef1" is not a version of the source commit abcdef01]=]
                 ${commit_d} -DKESTRUNE_VERSION=2030.1.2+abcdef1)
endmacro()

# ---- refused values: the edition and each publication time ----
macro(part_refused_release)
  expect_refused([=[KESTRUNE_DESKTOP_EDITION "standard"" is not the edition "standard"]=]
                 [=[-DKESTRUNE_DESKTOP_EDITION=standard"]=])
  expect_refused([=[KESTRUNE_PUBLISHED_AT "2030-03-18T00:00:00Z"" is not an RFC 3339 time]=]
                 [=[-DKESTRUNE_PUBLISHED_AT=2030-03-18T00:00:00Z"]=] -DKESTRUNE_PUBLICATION_TIMESTAMP=1900022400)
  expect_refused([=[KESTRUNE_PUBLISHED_AT "1969-12-31T23:00:00Z" is not an RFC 3339 time in the years 1970 to 9999]=]
                 -DKESTRUNE_PUBLISHED_AT=1969-12-31T23:00:00Z -DKESTRUNE_PUBLICATION_TIMESTAMP=1)
  expect_refused([=[KESTRUNE_PUBLICATION_TIMESTAMP "" is not the Unix seconds of the publication]=]
                 -DKESTRUNE_PUBLISHED_AT=2030-03-18T00:00:00Z)
  expect_refused([=[KESTRUNE_PUBLICATION_TIMESTAMP "253402300800" is not the Unix seconds of the publication]=]
                 -DKESTRUNE_PUBLISHED_AT=2030-03-18T00:00:00Z -DKESTRUNE_PUBLICATION_TIMESTAMP=253402300800)
  expect_refused([=[KESTRUNE_PUBLICATION_TIMESTAMP "1900022400" is not usable without KESTRUNE_PUBLISHED_AT]=]
                 -DKESTRUNE_PUBLICATION_TIMESTAMP=1900022400)
endmacro()

# ---- refused values: publication times that are not one second as the release check reads it ----
macro(part_refused_publication_second)
  # The two publication times name one second, read as every release check reads
  # `published_at`: a part of a second, another second, a lower-case "t" or "z" or a leap
  # second would make every client refuse the release. Each refusal names both variables.
  # (2030-03-18T00:00:00Z is 1900022400.)
  foreach(case
      [=[2030-03-18T00:00:00.5Z|1900022400|KESTRUNE_PUBLISHED_AT "2030-03-18T00:00:00.5Z" is not a whole second, as KESTRUNE_PUBLICATION_TIMESTAMP "1900022400" is]=]
      [=[2030-03-18T00:00:00.000001+00:00|1900022400|KESTRUNE_PUBLISHED_AT "2030-03-18T00:00:00.000001+00:00" is not a whole second, as KESTRUNE_PUBLICATION_TIMESTAMP]=]
      [=[2030-03-18T00:00:00Z|1|KESTRUNE_PUBLICATION_TIMESTAMP "1" is not the second that KESTRUNE_PUBLISHED_AT "2030-03-18T00:00:00Z" names, 1900022400]=]
      [=[2030-03-18T00:00:00Z|1900022401|KESTRUNE_PUBLICATION_TIMESTAMP "1900022401" is not the second that KESTRUNE_PUBLISHED_AT "2030-03-18T00:00:00Z" names, 1900022400]=]
      [=[2030-03-18T00:00:00+02:00|1900022400|KESTRUNE_PUBLICATION_TIMESTAMP "1900022400" is not the second that KESTRUNE_PUBLISHED_AT "2030-03-18T00:00:00+02:00" names, 1900015200]=]
      [=[2030-03-18T00:00:00-00:30|1900022400|KESTRUNE_PUBLICATION_TIMESTAMP "1900022400" is not the second that KESTRUNE_PUBLISHED_AT "2030-03-18T00:00:00-00:30" names, 1900024200]=]
      [=[2030-03-18t00:00:00Z|1900022400|KESTRUNE_PUBLISHED_AT "2030-03-18t00:00:00Z" is not an RFC 3339 time in the years 1970 to 9999 (such as 2026-12-01T12:00:00Z), with "T" and "Z" in capitals]=]
      [=[2030-03-18T00:00:00z|1900022400|KESTRUNE_PUBLISHED_AT "2030-03-18T00:00:00z" is not an RFC 3339 time]=]
      [=[2030-03-17T23:59:60Z|1900022400|KESTRUNE_PUBLISHED_AT "2030-03-17T23:59:60Z" is not an RFC 3339 time in the years 1970 to 9999 (such as 2026-12-01T12:00:00Z), with "T" and "Z" in capitals and no leap second]=])
    string(REPLACE "|" ";" case "${case}")
    list(GET case 0 published_at)
    list(GET case 1 timestamp)
    list(GET case 2 message)
    expect_refused("${message}" -DKESTRUNE_PUBLISHED_AT=${published_at} -DKESTRUNE_PUBLICATION_TIMESTAMP=${timestamp})
  endforeach()
endmacro()

# ---- a checkout of another account ----
macro(part_foreign)
  # A checkout that another account owns (a CI container's mounted tree) is read all the
  # same, although git refuses it for anything else. Only the superuser can hand a tree
  # to another account.
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(uid STREQUAL "0")
    set(foreign ${WORK_DIR}/foreign)
    run(${GIT} clone -q --no-hardlinks ${repo} ${foreign})
    run(chown -R 65534:65534 ${foreign})
    execute_process(COMMAND ${GIT} -C ${foreign} rev-parse HEAD RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(rc EQUAL 0 OR NOT err MATCHES "dubious ownership")
      message(SEND_ERROR "git reads a checkout of another account without being told (${rc}): ${err}")
      math(EXPR failures "${failures} + 1")
    endif()
    run(${CMAKE_COMMAND} -S ${foreign} -B ${WORK_DIR}/foreign-build -G ${GENERATOR})
    expect_head(${WORK_DIR}/foreign-build ${foreign} "checkout of another account")
  else()
    message(STATUS "Not run as the superuser: a checkout of another account is not tried.")
  endif()
endmacro()

# ---- a copy without git ----
macro(part_unpacked)
  # A copy without git, unpacked inside another checkout: the commit is unknown, and the
  # configuration still succeeds.
  file(MAKE_DIRECTORY ${repo}/unpacked)
  file(COPY ${repo}/cmake ${repo}/src ${repo}/CMakeLists.txt DESTINATION ${repo}/unpacked)
  string(REPEAT "0" 40 zeros)
  run(${CMAKE_COMMAND} -S ${repo}/unpacked -B ${repo}/unpacked/build -G ${GENERATOR})
  read_info("${run_output}" "${printed}" unknown)
  expect("unknown source: commit" "${unknown_source_commit}" "${zeros}")
  expect("unknown source: version" "${unknown_version}" "2026.11.12+0000000")
  expect("unknown source: time" "${unknown_source_timestamp}" "1800000000")
  expect("unknown source: build time" "${unknown_built_at}" "2027-01-15T08:00:00+00:00")
  run(${CMAKE_COMMAND} --build ${repo}/unpacked/build)
  # There the source is as old as the build: SOURCE_DATE_EPOCH 0 cannot be its time.
  set(refused_env SOURCE_DATE_EPOCH=0)
  set(refused_source ${repo}/unpacked)
  expect_refused([=[SOURCE_DATE_EPOCH "0" is not a source time above 0]=])
  unset(refused_env)
  unset(refused_source)
  run(${CMAKE_COMMAND} -S ${repo}/unpacked -B ${repo}/unpacked/build-given -G ${GENERATOR} ${given})
  read_built(${repo}/unpacked/build-given got)
  expect("given without git" "${got_version}/${got_source_commit}/${got_source_timestamp}/${got_built_at}"
         "2030.1.2+abcdef0/abcdef0123456789abcdef0123456789abcdef01/1900000000/2030-03-17T17:46:40+00:00")
endmacro()

# ---- the part named by PART, in a folder of its own ----
if(NOT COMMAND part_${PART})
  message(FATAL_ERROR "no part named '${PART}'")
endif()
set(WORK_DIR ${WORK_DIR}/${PART})
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

if(NOT PART STREQUAL "tree")
  set(ENV{SOURCE_DATE_EPOCH} 1800000000)
  set(ENV{GIT_AUTHOR_NAME} test)
  set(ENV{GIT_AUTHOR_EMAIL} test@example.invalid)
  set(ENV{GIT_COMMITTER_NAME} test)
  set(ENV{GIT_COMMITTER_EMAIL} test@example.invalid)
  foreach(var GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE GIT_CONFIG_GLOBAL)
    unset(ENV{${var}})
  endforeach()
  set(ENV{GIT_CONFIG_NOSYSTEM} 1)
  set(ENV{HOME} ${WORK_DIR})

  set(repo ${WORK_DIR}/repo)
  file(MAKE_DIRECTORY ${repo}/cmake ${repo}/src/common)
  file(COPY ${SOURCE_DIR}/cmake/BuildInfo.cmake ${SOURCE_DIR}/cmake/build_info.cc.in DESTINATION ${repo}/cmake)
  file(COPY ${SOURCE_DIR}/src/common/build_info.h DESTINATION ${repo}/src/common)
  file(WRITE ${repo}/CMakeLists.txt [=[
cmake_minimum_required(VERSION 3.25)
project(probe VERSION 2026.11.12 LANGUAGES NONE)
include(cmake/BuildInfo.cmake)
# Stands for what is compiled from the generated file.
add_custom_command(OUTPUT probe.cc COMMAND ${CMAKE_COMMAND} -E copy ${KESTRUNE_BUILD_INFO_FILE} probe.cc
                   DEPENDS ${KESTRUNE_BUILD_INFO_FILE})
add_custom_target(probe ALL DEPENDS probe.cc)
]=])
  file(WRITE ${repo}/.gitignore "/build*/\n/unpacked/\n")
  run(${GIT} init -q -b main ${repo})
  commit(${repo} 1700000000 "first")
endif()

cmake_language(CALL part_${PART})

file(REMOVE_RECURSE ${WORK_DIR})
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} expectation(s) failed")
endif()
