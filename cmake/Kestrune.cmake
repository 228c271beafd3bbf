# Helpers shared by every folder of the tree.

set(KESTRUNE_FAKES_DIR ${CMAKE_BINARY_DIR}/tests/fakes)
set(KESTRUNE_TOOLS_DIR ${CMAKE_BINARY_DIR}/tools)

# make test runs twice as many tests at once as the machine has cores, since most tests
# wait on children, sockets and files. A test that keeps a browser or the whole desktop
# program busy counts as this many of them, so that such tests do not pile up on the
# cores.
set(KESTRUNE_HEAVY_TEST_PROCESSORS 2)
# The order of a first run (later runs order by the times CTest recorded): the
# whole-program tests, which take turns, first, so that their chain does not trail the
# run; then the browser tests and the long integration runs (those allowed 900 s); then
# the rest.
set(KESTRUNE_E2E_TEST_COST 300)
set(KESTRUNE_LONG_TEST_COST 100)

# The headers that nearly every test file includes (GoogleTest, the JSON library, the
# large standard headers) cost a test file about as much to compile as its own code:
# the first test program compiles them once into a precompiled header and every other
# one reuses it (they all compile with the same options and macros, in every build:
# clang, in the sanitizer build, refuses a precompiled header made under other macros).
set(KESTRUNE_TEST_HEADERS <gtest/gtest.h> <nlohmann/json.hpp> <algorithm> <chrono> <expected> <filesystem>
    <fstream> <functional> <map> <memory> <mutex> <optional> <sstream> <string> <string_view> <thread> <vector>)
function(kestrune_test_headers name)
  # A precompiled header serves only files compiled with the macros it was made with:
  # -pthread (_REENTRANT) comes to some test programs with the libraries they link, so
  # every one has it.
  target_compile_options(${name} PRIVATE -pthread)
  # ccache, where a build uses it, caches files compiled with a precompiled header only
  # when it may leave the header's macros and time macros out of its check (it still
  # checks the header's bytes).
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set_property(TARGET ${name} PROPERTY CXX_COMPILER_LAUNCHER
                 ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
  get_property(host GLOBAL PROPERTY KESTRUNE_TEST_HEADERS_HOST)
  if(host)
    target_precompile_headers(${name} REUSE_FROM ${host})
  else()
    target_precompile_headers(${name} PRIVATE ${KESTRUNE_TEST_HEADERS})
    set_property(GLOBAL PROPERTY KESTRUNE_TEST_HEADERS_HOST ${name})
  endif()
endfunction()

# Even unoptimised, a test file's time goes mostly to instantiating and compiling the
# templates its cases use (GoogleTest's matchers and printers, the JSON library, the
# standard containers), and the files of one program use nearly the same ones: a test
# program's files compile as one batch, each template compiled once per program (the
# nine files of app_itest take 50 s of processor time together, 172 s one by one, 72 s
# in batches of four). The largest batch takes under a minute, so it does not hold up a
# build on two cores at its end. A file that cannot share a batch (a name of its own
# that another file of the program also declares, kept as it is because the tests see
# it) is left out with the source property SKIP_UNITY_BUILD_INCLUSION.
set(KESTRUNE_TEST_UNITY_BATCH_SIZE 0)
function(kestrune_test_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KESTRUNE_TEST_UNITY_BATCH_SIZE})
endfunction()

# kestrune_test(<name> LABEL unit|integration|browser|e2e SOURCES ... [LIBS ...] [TIMEOUT s])
# A GoogleTest program whose cases become CTest tests with the given label.
function(kestrune_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    KESTRUNE_FAKES_DIR="${KESTRUNE_FAKES_DIR}"
    KESTRUNE_TOOLS_DIR="${KESTRUNE_TOOLS_DIR}"
    KESTRUNE_BUILD_DIR="${CMAKE_BINARY_DIR}"
    KESTRUNE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Test code is most of what the build compiles, and the optimiser most of that: the
  # test programs' own files are compiled unoptimised (what they test keeps the build's
  # optimisation).
  target_compile_options(${name} PRIVATE -O0)
  kestrune_test_headers(${name})
  kestrune_test_unity(${name})
  # Whole-program tests each start an X server, a D-Bus session and a web view: they
  # take turns, so that a loaded machine cannot starve one of them, and each counts as
  # two of the tests that run at once (most others wait on children and files).
  set(extra "")
  if(T_LABEL STREQUAL "e2e")
    set(extra RESOURCE_LOCK desktop_e2e PROCESSORS ${KESTRUNE_HEAVY_TEST_PROCESSORS} COST ${KESTRUNE_E2E_TEST_COST})
  elseif(T_TIMEOUT GREATER_EQUAL 900)
    set(extra COST ${KESTRUNE_LONG_TEST_COST})
  endif()
  # Listing a test program's cases can take seconds on a loaded machine (a sanitizer
  # build starts slowly): the listing gets as long as a test might.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${extra})
endfunction()

# kestrune_tool(<name> SOURCES ... [LIBS ...]): a developer tool in build/tools/.
function(kestrune_tool name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KESTRUNE_TOOLS_DIR})
endfunction()

# kestrune_fake(<name> SOURCES ... [LIBS ...]): an outside program we stand in for, in
# build/tests/fakes/.
function(kestrune_fake name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KESTRUNE_FAKES_DIR})
  kestrune_fake_sanitizer_options(${name})
endfunction()

# In the sanitizer build a stand-in skips the leak scan at its exit (see the file).
function(kestrune_fake_sanitizer_options name)
  if(KESTRUNE_SANITIZE)
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fakes/sanitizer_options.cc)
  endif()
endfunction()

# The libraries compile in each of the three builds (test, sanitizer, release), and most
# of a source file's time goes to the headers it includes: a library's files compile in
# batches, each batch one file that includes them all. A batch stays small, so that a
# build still spreads a library over the cores and a change recompiles a few files.
set(KESTRUNE_UNITY_BATCH_SIZE 8)
function(kestrune_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KESTRUNE_UNITY_BATCH_SIZE})
endfunction()

# kestrune_area(<name> [LIBS ...] [TEST_LIBS ...] [ITEST_TIMEOUT s])
# One folder of src/: every *.cc but the tests goes into the static library
# kestrune_<name>; *_test.cc files make the unit-test program <name>_test and
# *_itest.cc files (real processes, sockets, files) the integration program <name>_itest.
# New files need no CMake edit.
function(kestrune_area name)
  cmake_parse_arguments(A "" "ITEST_TIMEOUT" "LIBS;TEST_LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER sources EXCLUDE REGEX "_(i)?test\\.cc$")
  if(NOT sources)
    set(stub ${CMAKE_BINARY_DIR}/generated/empty_${name}.cc)
    file(WRITE ${stub} "// This area has no sources yet.\n")
    set(sources ${stub})
  endif()
  add_library(kestrune_${name} STATIC ${sources})
  kestrune_unity(kestrune_${name})
  target_include_directories(kestrune_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(kestrune_${name} PUBLIC ${A_LIBS})
  target_link_libraries(kestrune_desktop_parts INTERFACE kestrune_${name})

  file(GLOB unit_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(unit_tests)
    kestrune_test(${name}_test LABEL unit SOURCES ${unit_tests} LIBS kestrune_${name} ${A_TEST_LIBS})
  endif()
  file(GLOB integration_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_itest.cc)
  if(integration_tests)
    kestrune_test(${name}_itest LABEL integration SOURCES ${integration_tests} LIBS kestrune_${name} ${A_TEST_LIBS}
                  TIMEOUT ${A_ITEST_TIMEOUT})
  endif()
endfunction()

# kestrune_check_target_names(): stops the configuration when a program's file name is
# another target's name or another program's file name. The Ninja file names every
# program also by its file name, so `--target NAME` would build the other program.
function(kestrune_check_target_names)
  set(dirs ${CMAKE_SOURCE_DIR})
  set(targets "")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    get_property(own DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND dirs ${subdirs})
    list(APPEND targets ${own})
  endwhile()
  set(files "")
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      get_target_property(file ${target} OUTPUT_NAME)
      if(NOT file)
        set(file ${target})
      endif()
      if(NOT file STREQUAL target AND file IN_LIST targets)
        message(FATAL_ERROR "The program of target ${target} is named ${file}, like the target ${file}.")
      endif()
      if(file IN_LIST files)
        message(FATAL_ERROR "Two programs are named ${file}; the second is target ${target}.")
      endif()
      list(APPEND files ${file})
    endif()
  endforeach()
endfunction()
