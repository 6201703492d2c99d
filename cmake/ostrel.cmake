# Shared helpers for the module CMakeLists files.

# The public test suites live beside the checkout in the shared workplace
# folder; a clone elsewhere finds them through the environment or the
# workplace's own path.
set(_ostrel_testdata_candidates
    "$ENV{OSTREL_TESTDATA_DIR}"
    "${CMAKE_SOURCE_DIR}/../shared/testdata"
    "/work/shared/testdata")
set(_ostrel_testdata "")
foreach(candidate IN LISTS _ostrel_testdata_candidates)
  if(candidate AND EXISTS "${candidate}/README.md")
    set(_ostrel_testdata "${candidate}")
    break()
  endif()
endforeach()
if(NOT _ostrel_testdata)
  message(WARNING "public test suites not found; set OSTREL_TESTDATA_DIR (the tests that read them will fail)")
  set(_ostrel_testdata "${CMAKE_SOURCE_DIR}/../shared/testdata")
endif()
set(OSTREL_TESTDATA_DIR "${_ostrel_testdata}" CACHE PATH
    "Public test suites written outside the project")

# ostrel_test(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest binary; its cases are registered with CTest one by one.
function(ostrel_test name)
  if(NOT OSTREL_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
      OSTREL_TESTDATA_DIR="${OSTREL_TESTDATA_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()

# ostrel_benchmark(<name> SOURCES <files...> LIBS <targets...>)
function(ostrel_benchmark name)
  if(NOT OSTREL_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  set_property(GLOBAL APPEND PROPERTY OSTREL_BENCHMARK_TARGETS ${name})
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/fuzz.cmake)
