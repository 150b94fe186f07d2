# Fails when a registered test's name is not stable and readable: a
# parameter printed as raw bytes ("32-byte object <33-2A ...>") or as a
# pointer (0x55d0...), a parameterised case known only by its index
# (".../3"), or a wildcard ("*/Suite.Case/*": several cases under one name,
# as a registration from the source lists a parameterised suite). Such
# names change from build to build, say nothing, or hide which case failed,
# and cannot be picked with `ctest -R`. Reads the names as CTest registers
# them (`ctest -N`, after test discovery) in the build tree BUILD. Every
# parameterised suite takes a name generator, and test discovery names its
# cases by it alone (NO_PRETTY_VALUES).
#
#   cmake -DCTEST=<ctest> -DBUILD=<build tree> -P check_test_names.cmake
if(NOT CTEST OR NOT BUILD)
  message(FATAL_ERROR "usage: cmake -DCTEST=<ctest> -DBUILD=<build tree> -P check_test_names.cmake")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/ctest_listing.cmake)
kv_ctest_listing(_out)
# Brackets and semicolons would split or join the list's items.
string(REPLACE "[" "<osb>" _out "${_out}")
string(REPLACE "]" "<csb>" _out "${_out}")
string(REPLACE ";" "<sc>" _out "${_out}")
string(REGEX MATCHALL "Test +#[0-9]+: [^\n]*" _lines "${_out}")
list(LENGTH _lines _count)
if(_count EQUAL 0)
  message(FATAL_ERROR "ctest -N listed no tests in ${BUILD}:\n${_out}")
endif()
set(_bad "")
foreach(_line IN LISTS _lines)
  string(REGEX REPLACE "^Test +#[0-9]+: " "" _name "${_line}")
  if(_name MATCHES "[*]")
    string(APPEND _bad "  ${_name}\n    (a wildcard: several cases under one name; discover them one by one)\n")
  elseif(_name MATCHES "-byte object")
    string(APPEND _bad "  ${_name}\n    (its parameter printed as raw bytes)\n")
  elseif(_name MATCHES "0x[0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F]")
    string(APPEND _bad "  ${_name}\n    (its parameter printed as a pointer)\n")
  elseif(_name MATCHES "/[0-9]+$")
    string(APPEND _bad "  ${_name}\n    (a case known only by its index: the suite needs a name generator)\n")
  endif()
endforeach()
if(_bad)
  string(REPLACE "<osb>" "[" _bad "${_bad}")
  string(REPLACE "<csb>" "]" _bad "${_bad}")
  string(REPLACE "<sc>" ";" _bad "${_bad}")
  message(FATAL_ERROR "Test names that are not stable or not readable:\n${_bad}")
endif()
message(STATUS "${_count} test names, all stable and readable")
