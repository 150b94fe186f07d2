# Fails when a suite named in KV_CLOCK_BOUND_SUITES (tests/CMakeLists.txt)
# has no registered case: a suite renamed or removed would leave its name
# in the list, and its cases back at two of CTest's slots, unnoticed.
# Reads the names as CTest registers them (`ctest -N`) in the build tree
# BUILD; SUITES is the list, its items separated by commas.
#
#   cmake -DCTEST=<ctest> -DBUILD=<build tree> -DSUITES=<a,b,...> -P check_clock_bound_suites.cmake
if(NOT CTEST OR NOT BUILD OR NOT SUITES)
  message(FATAL_ERROR "usage: cmake -DCTEST=<ctest> -DBUILD=<build tree> -DSUITES=<a,b,...> -P check_clock_bound_suites.cmake")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/ctest_listing.cmake)
kv_ctest_listing(_out)
string(REPLACE "," ";" _suites "${SUITES}")
set(_missing "")
foreach(_suite IN LISTS _suites)
  string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" _quoted "${_suite}")
  if(NOT _out MATCHES "Test +#[0-9]+: ${_quoted}[.]")
    string(APPEND _missing "  ${_suite}\n")
  endif()
endforeach()
if(_missing)
  message(FATAL_ERROR "Suites listed as waiting on the clock that have no registered case:\n${_missing}")
endif()
message(STATUS "every suite listed as waiting on the clock has its cases")
