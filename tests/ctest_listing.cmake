# For the checks that read the tests as CTest registers them (run with
# cmake -P): kv_ctest_listing(<var>) sets <var> to `ctest -N`'s listing of
# the build tree BUILD, run with CTEST, or fails with ctest's error.
function(kv_ctest_listing _var)
  execute_process(COMMAND ${CTEST} -N --test-dir ${BUILD}
                  OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "ctest -N failed (${_rc}):\n${_err}")
  endif()
  set(${_var} "${_out}" PARENT_SCOPE)
endfunction()
