# Fails when a file includes a header it may not include.  Project headers are
# included by their path from the top of the tree ("<layer>/..."), and a layer
# includes itself and the layers in its row below, nothing else:
#
#   layer        may also include
#   platform     (nothing)
#   kernels      platform
#   dft          kernels, platform
#   data         platform, kernels, dft
#   components   data and below
#   devices      data and below (not components)
#   app          every layer
#
# Besides, no file of a layer includes by a path that climbs out of its folder
# (".."), and the pin framework's internals (platform/pins/detail/) are
# included from platform/ and its tests (tests/platform/) alone: no other
# layer, test or benchmark includes them.  Both quoted and angled includes
# are read.
#
#   cmake -DROOT=<source tree> -P CheckLayers.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source tree> -P CheckLayers.cmake")
endif()

set(_layers platform kernels dft data components devices app)
set(_uses_platform "")
set(_uses_kernels platform)
set(_uses_dft platform kernels)
set(_uses_data platform kernels dft)
set(_uses_components platform kernels dft data)
set(_uses_devices platform kernels dft data)
set(_uses_app platform kernels dft data components devices)

set(_include_line "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">]")
set(_bad "")

# _read_includes(<file> <out>): the paths the file includes, one per item.
function(_read_includes _file _out)
  file(STRINGS ${_file} _lines REGEX "^[ \t]*#[ \t]*include")
  set(_paths "")
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "${_include_line}")
      list(APPEND _paths "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${_out} "${_paths}" PARENT_SCOPE)
endfunction()

# The layers' own files.
foreach(_layer IN LISTS _layers)
  set(_allowed ${_layer} ${_uses_${_layer}})
  file(GLOB_RECURSE _files ${ROOT}/${_layer}/*.h ${ROOT}/${_layer}/*.hpp ${ROOT}/${_layer}/*.cpp
       ${ROOT}/${_layer}/*.c ${ROOT}/${_layer}/*.def ${ROOT}/${_layer}/*.inc)
  list(SORT _files)
  foreach(_f IN LISTS _files)
    file(RELATIVE_PATH _rel ${ROOT} ${_f})
    _read_includes(${_f} _paths)
    foreach(_p IN LISTS _paths)
      string(REGEX REPLACE "/.*" "" _top "${_p}")
      if(_p MATCHES "(^|/)\\.\\.(/|$)")
        string(APPEND _bad "  ${_rel}: includes \"${_p}\" (a path that climbs out of the folder)\n")
      elseif(NOT _p STREQUAL _top AND _top IN_LIST _layers AND NOT _top IN_LIST _allowed)
        string(APPEND _bad "  ${_rel}: includes \"${_p}\" (${_layer}/ may not use ${_top}/)\n")
      elseif(_p MATCHES "^platform/pins/detail/" AND NOT _layer STREQUAL "platform")
        string(APPEND _bad "  ${_rel}: includes \"${_p}\" (internal to the pin framework)\n")
      endif()
    endforeach()
  endforeach()
endforeach()

# Tests and benchmarks: the pin framework's internals only from the platform
# tests.
file(GLOB_RECURSE _files ${ROOT}/tests/*.h ${ROOT}/tests/*.cpp ${ROOT}/tests/*.c
     ${ROOT}/bench/*.h ${ROOT}/bench/*.cpp ${ROOT}/bench/*.c)
list(SORT _files)
foreach(_f IN LISTS _files)
  file(RELATIVE_PATH _rel ${ROOT} ${_f})
  if(_rel MATCHES "^tests/platform/")
    continue()
  endif()
  _read_includes(${_f} _paths)
  foreach(_p IN LISTS _paths)
    if(_p MATCHES "^platform/pins/detail/")
      string(APPEND _bad "  ${_rel}: includes \"${_p}\" (internal to the pin framework)\n")
    endif()
  endforeach()
endforeach()

if(_bad)
  message(FATAL_ERROR "Includes the layers do not allow:\n${_bad}")
endif()
message(STATUS "layering ok")
