# The sanitizer build (preset `sanitize`, folder build-sanitize/): every program and test
# built with AddressSanitizer and UndefinedBehaviorSanitizer, plus the fuzz targets in
# fuzz/. It needs clang for libFuzzer; the normal build is not touched by any of this.
option(KESTRUNE_SANITIZE "Build with AddressSanitizer, UndefinedBehaviorSanitizer and the fuzz targets" OFF)

if(KESTRUNE_SANITIZE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # The refusal does not stay in the cache: the next configure without the value runs.
    unset(KESTRUNE_SANITIZE CACHE)
    message(FATAL_ERROR "The sanitizer build needs clang (libFuzzer); use the `sanitize` preset.")
  endif()
  # Debian 12's libstdc++ offers std::expected only when the compiler announces C++20
  # concepts in full; clang 16 implements what <expected> needs but still announces the
  # older value.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 17)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L> -Wno-macro-redefined)
  endif()
  # Any finding ends the program with a failure; the coverage counters for libFuzzer are
  # compiled into everything, so that the fuzz targets see the code they call.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
                      -fsanitize=fuzzer-no-link)
  add_link_options(-fsanitize=address,undefined)
  # A sanitizer report names each frame's function, file and line: the line tables say
  # that, at a fraction of the full debugging information's cost to compile and link.
  # A target with the property KESTRUNE_WHOLE_DEBUG_INFO keeps all of it.
  add_compile_options("$<$<NOT:$<BOOL:$<TARGET_PROPERTY:KESTRUNE_WHOLE_DEBUG_INFO>>>:-gline-tables-only>")
  # lld links the large instrumented programs in a fraction of the default linker's time.
  add_link_options(-fuse-ld=lld)
endif()

# After every folder is added: what differs in the sanitizer build.
function(kestrune_sanitize_finish)
  if(NOT KESTRUNE_SANITIZE)
    return()
  endif()
  # The sanitizer runtimes cannot be linked into a fully static program: here the hook
  # is linked like every other program.
  set_property(TARGET kestrune-hook PROPERTY LINK_OPTIONS -fsanitize=address,undefined)
  add_subdirectory(${CMAKE_SOURCE_DIR}/fuzz ${CMAKE_BINARY_DIR}/cmake-dirs/fuzz)
endfunction()
