# The smoke run of one benchmark (see ostrel_benchmark in ostrel.cmake),
# for a benchmark that prints its figures beside their aims: it passes when
# the program ends well, reports no error and prints at least one aim. Its
# figures are not judged: speed and memory are no test's business.
#   cmake -DPROGRAM=<benchmark> -P bench_smoke.cmake
execute_process(COMMAND "${PROGRAM}" --benchmark_min_time=0.000001
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} ended with ${status}")
endif()
if(out MATCHES "ERROR OCCURRED")
  message(FATAL_ERROR "${PROGRAM} reported an error")
endif()
if(NOT out MATCHES "\\(aim [^)]+\\)")
  message(FATAL_ERROR "${PROGRAM} printed no figure beside its aim")
endif()
