# Shared helpers for the module CMakeLists files.

# The public test suites written outside the project live in the checkout
# (testdata/, each with its licence), so a clone alone runs every test.
set(OSTREL_TESTDATA_DIR "${PROJECT_SOURCE_DIR}/testdata")

# ostrel_test(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest binary; its cases are registered with CTest one by one.
function(ostrel_test name)
  if(NOT OSTREL_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The test sources themselves are not optimised in a debug tree: their
  # assertion macros are most of the sanitized build's compile time, and the
  # code they test keeps the tree's own level.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:-O0>)
  # Each test program compiles as one unit: its sources share the test
  # framework's headers and template instances, which are most of what a
  # sanitized build compiles (eleven sources of one program: 100 s of CPU
  # apart, 22 s together). A helper that two sources of one program both
  # define in their unnamed namespaces needs names of its own.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  target_compile_definitions(${name} PRIVATE
      OSTREL_TESTDATA_DIR="${OSTREL_TESTDATA_DIR}")
  # Listing the cases of a sanitizer build takes more than the default 5 s
  # on a loaded machine.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()

# ostrel_benchmark(<name> [AIMS] [CORE_PROCESS] SOURCES <files...> LIBS <targets...>)
# In a tree with tests, the benchmark also runs as a test: one short pass
# over small data (OSTREL_BENCH_SMOKE, common/bench/smoke.h), so that one
# that no longer runs fails the tests; its figures mean nothing there. A
# fixture a program keeps to its end is no leak worth failing it for. With
# AIMS, that test also fails when the run prints no figure beside its aim
# (common/bench/aim.h). With CORE_PROCESS, the benchmark drives quon-core
# processes through the tests' helpers (core/tests/core_process.cpp, which
# need GoogleTest): it is built after quon-core and told where it is
# (QUON_CORE_EXE).
function(ostrel_benchmark name)
  if(NOT OSTREL_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "AIMS;CORE_PROCESS" "" "SOURCES;LIBS" ${ARGN})
  if(B_CORE_PROCESS)
    list(PREPEND B_SOURCES ${PROJECT_SOURCE_DIR}/core/tests/core_process.cpp)
    list(APPEND B_LIBS core GTest::gtest)
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  if(B_CORE_PROCESS)
    add_dependencies(${name} quon-core)
    target_compile_definitions(${name} PRIVATE QUON_CORE_EXE="$<TARGET_FILE:quon-core>")
  endif()
  set_property(GLOBAL APPEND PROPERTY OSTREL_BENCHMARK_TARGETS ${name})
  if(OSTREL_TESTS)
    if(B_AIMS)
      add_test(NAME benchmark.${name}
               COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${name}> -P ${PROJECT_SOURCE_DIR}/cmake/bench_smoke.cmake)
    else()
      add_test(NAME benchmark.${name} COMMAND ${name} --benchmark_min_time=0.000001)
    endif()
    set_tests_properties(benchmark.${name} PROPERTIES
        LABELS benchmark
        TIMEOUT 600
        # A run that reports an error (SkipWithError) is a broken benchmark.
        FAIL_REGULAR_EXPRESSION "ERROR OCCURRED"
        ENVIRONMENT "OSTREL_BENCH_SMOKE=1;ASAN_OPTIONS=detect_leaks=0;UBSAN_OPTIONS=print_stacktrace=1")
  endif()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/fuzz.cmake)
