# Fuzz entry points. Every parser of bytes from a peer, an app or a file has
# one (the LLVMFuzzerTestOneInput convention) in its module's fuzz/ folder,
# with a seed corpus beside it in fuzz/corpus/<target>/.
#
# With OSTREL_FUZZ on, each entry point is linked with the replay driver
# (common/fuzz/replay_main.cpp) into fuzz_<target>, and CTest replays its
# corpus through it, so an input that once crashed stays fixed. The same
# programs take single files, which is how fuzz/run.sh hands them to
# afl-fuzz in a tree built with AFL++'s compiler.

option(OSTREL_FUZZ "Build the fuzz entry points and replay their corpora in the tests" ON)

# ostrel_fuzz(<target> SOURCES <files...> LIBS <targets...>)
function(ostrel_fuzz name)
  if(NOT OSTREL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  add_executable(fuzz_${name} ${F_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS} ostrel_fuzz_replay)
  set_property(GLOBAL APPEND PROPERTY OSTREL_FUZZ_TARGETS fuzz_${name})
  if(OSTREL_TESTS)
    add_test(NAME fuzz.${name} COMMAND fuzz_${name} ${corpus})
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
