# One static library per folder, every source of the folder (recursively) in it.
function(kv_layer name)
  cmake_parse_arguments(KV "" "" "DEPS;SYSTEM_DEPS" ${ARGN})
  file(GLOB_RECURSE _src CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(kv_${name} STATIC ${_src})
  target_include_directories(kv_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(kv_${name} PUBLIC ${KV_DEPS} ${KV_SYSTEM_DEPS} Threads::Threads)
endfunction()

# One test executable per source file under tests/<layer>/, labelled with the layer.
# Extra link libraries for a layer's tests: set KV_TEST_LIBS_<layer> before calling.
function(kv_layer_tests layer)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${layer}/*.cpp)
  foreach(_t ${_tests})
    get_filename_component(_n ${_t} NAME_WE)
    set(_exe kvtest_${layer}_${_n})
    add_executable(${_exe} ${_t})
    target_link_libraries(${_exe} PRIVATE kv_${layer} ${KV_TEST_LIBS_${layer}} GTest::gtest GTest::gtest_main)
    target_include_directories(${_exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    # Cases of parameterised suites are named by their name generators alone.
    gtest_discover_tests(${_exe}
      DISCOVERY_MODE PRE_TEST
      NO_PRETTY_VALUES
      PROPERTIES LABELS ${layer} TIMEOUT 300)
  endforeach()
endfunction()
