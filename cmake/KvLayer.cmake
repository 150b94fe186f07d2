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
function(kv_layer_tests layer)
  kv_test_programs(${layer} _programs LIBS kv_${layer} ${KV_TEST_LIBS_${layer}} ${KV_TEST_OPTIONS_${layer}})
  foreach(_exe IN LISTS _programs)
    # Cases of parameterised suites are named by their name generators alone.
    gtest_discover_tests(${_exe}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      NO_PRETTY_VALUES
      PROPERTIES LABELS ${layer} TIMEOUT 300 PROCESSORS 2)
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
