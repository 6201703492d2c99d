# Fuzz entry points. Every parser of bytes from a peer, an app or a file has
# one (the LLVMFuzzerTestOneInput convention) in its module's fuzz/ folder,
# with a seed corpus beside it in fuzz/corpus/<target>/.
#
# With OSTREL_FUZZ on, each entry point is linked with the replay driver
# (common/fuzz/replay_main.cpp) into fuzz_<target>, and CTest replays its
# corpus through it, so an input that once crashed stays fixed. The same
# programs take single files, which is how fuzz/run.sh hands them to
# afl-fuzz in a tree built with AFL++'s compiler.
#
# With OSTREL_LIBFUZZER on (clang only), every object carries libFuzzer's
# coverage instrumentation and each fuzz_<target> links libFuzzer's own
# driver instead of the replay one: fuzz/run.sh --engine libfuzzer.

option(OSTREL_FUZZ "Build the fuzz entry points and replay their corpora in the tests" ON)
option(OSTREL_LIBFUZZER "Link the fuzz entry points with libFuzzer (clang)" OFF)
if(OSTREL_LIBFUZZER)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# ostrel_fuzz(<target> SOURCES <files...> LIBS <targets...>)
function(ostrel_fuzz name)
  if(NOT OSTREL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  add_executable(fuzz_${name} ${F_SOURCES})
  if(OSTREL_LIBFUZZER)
    target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
    target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS} ostrel_fuzz_replay)
  endif()
  set_property(GLOBAL APPEND PROPERTY OSTREL_FUZZ_TARGETS fuzz_${name})
  if(OSTREL_TESTS)
    if(OSTREL_LIBFUZZER)
      # Given a folder, libFuzzer fuzzes it for ever unless told to replay only.
      add_test(NAME fuzz.${name} COMMAND fuzz_${name} -runs=0 ${corpus})
    else()
      add_test(NAME fuzz.${name} COMMAND fuzz_${name} ${corpus})
    endif()
    set_tests_properties(fuzz.${name} PROPERTIES
        ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
  endif()
endfunction()

# ostrel_fuzz_seeds(<module> SOURCES <files...> LIBS <targets...>)
# The program that writes a module's generated seeds (not built by default:
# `cmake --build <dir> --target fuzz_seeds_<module>`, then run it with the
# module's fuzz/corpus folder).
function(ostrel_fuzz_seeds module)
  if(NOT OSTREL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(S "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(fuzz_seeds_${module} EXCLUDE_FROM_ALL ${S_SOURCES})
  target_link_libraries(fuzz_seeds_${module} PRIVATE ${S_LIBS})
endfunction()
