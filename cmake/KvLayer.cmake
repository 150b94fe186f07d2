# One static library per folder, every source of the folder (recursively) in it.
function(kv_layer name)
  cmake_parse_arguments(KV "" "" "DEPS;SYSTEM_DEPS" ${ARGN})
  file(GLOB_RECURSE _src CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(kv_${name} STATIC ${_src})
  target_include_directories(kv_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(kv_${name} PUBLIC ${KV_DEPS} ${KV_SYSTEM_DEPS} Threads::Threads)
  if(KV_PRECOMPILED_HEADERS)
    # The standard headers the layers share, precompiled once (each file
    # includes what it uses: builds without this option compile every file
    # on its own).
    # A layer that compiles with options of its own (a system library's
    # target brings definitions) makes its own.
    set(_own OFF)
    foreach(_dep IN LISTS KV_SYSTEM_DEPS)
      if(TARGET ${_dep})
        set(_own ON)
      endif()
    endforeach()
    if(_own OR name STREQUAL "platform")
      target_precompile_headers(kv_${name} PRIVATE
        <algorithm> <atomic> <cmath> <cstdint> <cstring> <functional> <memory> <mutex> <string> <vector>)
    else()
      target_precompile_headers(kv_${name} REUSE_FROM kv_platform)
    endif()
  endif()
endfunction()

# The tests of a layer (tests/<layer>/*.cpp), labelled with the layer: its
# test programs (cmake/KvTests.cmake), in the target kvtests_<layer> too.
# Extra link libraries for a layer's tests: set KV_TEST_LIBS_<layer> before
# calling; further options of kv_test_programs (QT, PCH_GROUP):
# KV_TEST_OPTIONS_<layer>.
# kv_clock_bound(<program>): the discovered cases of the suites named in
# KV_CLOCK_BOUND_SUITES (tests/CMakeLists.txt: suites whose cases wait on
# the clock for most of their time) take one of CTest's slots instead of
# two, so that on two cores they run beside the busy tests rather than
# queue behind them.  In a suite's run (kv_suite_runs) the run takes the
# slots its cases would.
function(kv_clock_bound _exe)
  set(_suites "${KV_CLOCK_BOUND_SUITES}")
  if(NOT _suites)
    return()
  endif()
  set(_include ${CMAKE_CURRENT_BINARY_DIR}/${_exe}_clock_bound.cmake)
  file(GENERATE OUTPUT ${_include} CONTENT "\
# The cases of ${_exe} that wait on the clock: read after its discovered cases.
set(_kv_clock \"${_suites}\")
foreach(_kv_case IN LISTS ${_exe}_TESTS)
  string(REGEX REPLACE \"[.].*\" \"\" _kv_key \"\${_kv_case}\")
  list(FIND _kv_clock \"\${_kv_key}\" _kv_at)
  if(NOT _kv_at EQUAL -1)
    set_tests_properties(\"\${_kv_case}\" PROPERTIES PROCESSORS 1)
  endif()
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_include})
endfunction()

function(kv_layer_tests layer)
  kv_test_programs(${layer} _programs LIBS kv_${layer} ${KV_TEST_LIBS_${layer}} ${KV_TEST_OPTIONS_${layer}})
  foreach(_exe IN LISTS _programs)
    if(KV_TEST_SUITE_RUNS)
      # Each case's test reads its result from its suite's run (below).
      set_property(TARGET ${_exe} PROPERTY CROSSCOMPILING_EMULATOR
                   sh ${_kv_suite_run_script} case ${_kv_suite_logs})
    endif()
    # Cases of parameterised suites are named by their name generators alone.
    gtest_discover_tests(${_exe}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      NO_PRETTY_VALUES
      PROPERTIES LABELS ${layer} TIMEOUT 300 PROCESSORS 2)
    kv_clock_bound(${_exe})
    if(KV_TEST_SUITE_RUNS)
      kv_suite_runs(${_exe} ${layer})
    endif()
  endforeach()
  kv_layer_test_target(${layer} ${_programs})
endfunction()

# kv_layer_test_target(<layer> <programs>...): adds programs to the target
# kvtests_<layer>, which builds the layer's tests that need no sound server
# (the ThreadSanitizer stage builds these alone).
function(kv_layer_test_target layer)
  if(NOT TARGET kvtests_${layer})
    add_custom_target(kvtests_${layer})
    set_property(GLOBAL APPEND PROPERTY KV_LAYER_TEST_TARGETS kvtests_${layer})
  endif()
  if(ARGN)
    add_dependencies(kvtests_${layer} ${ARGN})
  endif()
endfunction()

# With KV_TEST_SUITE_RUNS (the sanitizer trees), the cases of a layer's
# suite run in one process of its program, as a test of their own (named
# "<suite> (suite run, <program>)", the fixture its cases require), and
# each case's test (its name, labels and slots as discovered) prints and
# passes or fails on that case's own result in the run (tests/suite_run.sh).
# Under the sanitizers a process's start and end cost a third of a second
# of CPU (the shadow memory's set-up, the leak check at exit), more than
# most cases: about 1200 of them each way, in a tree's two stages.  A
# suite's run gets the time-outs of its cases added up, and its count of
# cases as its cost: until CTest has timed them, the runs of the largest
# suites start first (a suite whose cases wait on the clock runs them one
# after another, and would otherwise start late and end last).  The window's
# cases and the sound-server tests run one process each as before.
set(_kv_suite_logs ${CMAKE_BINARY_DIR}/tests/suite-runs)
get_filename_component(_kv_suite_run_script ${CMAKE_CURRENT_LIST_DIR}/../tests/suite_run.sh ABSOLUTE)
function(kv_suite_runs _exe _layer)
  set(_suites "${KV_CLOCK_BOUND_SUITES}")
  set(_include ${CMAKE_CURRENT_BINARY_DIR}/${_exe}_suite_runs.cmake)
  file(GENERATE OUTPUT ${_include} CONTENT "\
# The suite runs of ${_exe}: read after its discovered cases.
set(_kv_clock \"${_suites}\")
set(_kv_cases \"\${${_exe}_TESTS}\")
set(_kv_keys \"\")
foreach(_kv_case IN LISTS _kv_cases)
  string(REGEX REPLACE \"[.].*\" \"\" _kv_key \"\${_kv_case}\")
  string(REPLACE \"/\" \"~\" _kv_fixture \"\${_kv_key}\")
  set(_kv_fixture \"${_exe}.\${_kv_fixture}\")
  list(FIND _kv_keys \"\${_kv_key}\" _kv_at)
  if(_kv_at EQUAL -1)
    list(APPEND _kv_keys \"\${_kv_key}\")
    set(_kv_count_\${_kv_fixture} 0)
  endif()
  math(EXPR _kv_count_\${_kv_fixture} \"\${_kv_count_\${_kv_fixture}} + 1\")
  set_tests_properties(\"\${_kv_case}\" PROPERTIES FIXTURES_REQUIRED \"\${_kv_fixture}\")
endforeach()
foreach(_kv_key IN LISTS _kv_keys)
  string(REPLACE \"/\" \"~\" _kv_fixture \"\${_kv_key}\")
  set(_kv_fixture \"${_exe}.\${_kv_fixture}\")
  set(_kv_run \"\${_kv_key} (suite run, ${_exe})\")
  add_test(\"\${_kv_run}\" sh \"${_kv_suite_run_script}\" suite \"${_kv_suite_logs}\"
           \"\${_kv_key}\" \"\${_kv_fixture}\" \"$<TARGET_FILE:${_exe}>\")
  math(EXPR _kv_timeout \"300 * \${_kv_count_\${_kv_fixture}}\")
  list(FIND _kv_clock \"\${_kv_key}\" _kv_at)
  if(_kv_at EQUAL -1)
    set(_kv_slots 2)
  else()
    set(_kv_slots 1)
  endif()
  set_tests_properties(\"\${_kv_run}\" PROPERTIES FIXTURES_SETUP \"\${_kv_fixture}\" LABELS ${_layer}
                       TIMEOUT \${_kv_timeout} PROCESSORS \${_kv_slots} COST \${_kv_count_\${_kv_fixture}}
                       WORKING_DIRECTORY \"${CMAKE_CURRENT_BINARY_DIR}\")
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_include})
endfunction()
