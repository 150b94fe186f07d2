# Test programs: one per test folder rather than one per file.
#
# The files of a folder (tests/<folder>/*.cpp) are linked into one program,
# kvtest_<folder> (slashes as underscores: kvtest_devices_sound_server).
# CTest still runs every case as a process of its own (gtest's filter; in
# the sanitizer trees, the cases of one suite, which share a file: see
# kv_suite_runs in KvLayer.cmake), so a case sees nothing of the other
# files' cases; what it does see is what
# every file of its program makes before main: their static objects, and
# gtest environments and replaced allocation functions, which change how
# the whole process runs.  A file's set-up is the set of files, among itself
# and the headers of tests/ it includes (followed through), that register a
# gtest environment (AddGlobalTestEnvironment) or define the global operator
# new or delete.  The folder's program holds the files of the most common
# set-up (no set-up at all when as common); any other file keeps a program
# of its own, kvtest_<folder>_<name> (tests/data/test_clock.cpp, which runs
# on a manual process timer: kvtest_data_test_clock).  The sets are read at
# configure time, and an edit of a test file configures again.
#
# With KV_PRECOMPILED_HEADERS on, the system headers the files share
# (GoogleTest, the standard library, Qt's widgets for the window's programs)
# are precompiled once for the programs that compile alike; the files are
# written to compile without it, as they do when the option is off.  With
# KV_UNITY_TEST_PROGRAMS on, a program's files compile KV_UNITY_TEST_BATCH
# at a time as one unit: the names a file keeps to itself (its anonymous
# namespace) are then seen by the files of its group, so they differ from
# one file of a program to the next, and a file never hides a name of the
# headers it shares with the others.

if(NOT KV_TESTS_DIR)
  set(KV_TESTS_DIR ${PROJECT_SOURCE_DIR}/tests)
endif()

# _kv_test_setup(<file> <out>): the set-up files of <file>, sorted, joined by
# ",", in <out>; the files read, in <out>_READ.  Quoted includes are looked
# for beside the including file, then in tests/ (the test programs' include
# directory).
function(_kv_test_setup _file _out)
  set(_todo ${_file})
  set(_seen "")
  set(_setup "")
  while(_todo)
    list(POP_FRONT _todo _f)
    if(_f IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen ${_f})
    get_filename_component(_here ${_f} DIRECTORY)
    file(STRINGS ${_f} _lines REGEX
         "AddGlobalTestEnvironment|^[ \t]*#[ \t]*include[ \t]*\"|^[^ \t/].*[ \t*&]operator[ \t]+(new|delete)")
    foreach(_line IN LISTS _lines)
      if(_line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
        foreach(_dir ${_here} ${KV_TESTS_DIR})
          if(EXISTS ${_dir}/${CMAKE_MATCH_1})
            get_filename_component(_inc ${_dir}/${CMAKE_MATCH_1} ABSOLUTE)
            list(APPEND _todo ${_inc})
            break()
          endif()
        endforeach()
      elseif(NOT _line MATCHES "^[ \t]*//")
        file(RELATIVE_PATH _rel ${KV_TESTS_DIR} ${_f})
        list(APPEND _setup ${_rel})
      endif()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES _setup)
  list(SORT _setup)
  string(REPLACE ";" "," _setup "${_setup}")
  set(${_out} "${_setup}" PARENT_SCOPE)
  set(${_out}_READ "${_seen}" PARENT_SCOPE)
endfunction()

# kv_test_sets(<out> <files>...): splits a folder's test files into the
# folder's program (<out>_SHARED) and the files that keep a program of their
# own (<out>_OWN); the files read on the way in <out>_READ.
function(kv_test_sets _out)
  set(_keys "")
  set(_read "")
  foreach(_f IN LISTS ARGN)
    _kv_test_setup(${_f} _key)
    list(APPEND _read ${_key_READ})
    if(_key STREQUAL "")
      set(_key "-")
    endif()
    list(APPEND _keys "${_key}")
  endforeach()
  # The most common set-up; the first in sorted order among equals, no
  # set-up ("-") first of all.
  set(_sorted ${_keys})
  list(REMOVE_DUPLICATES _sorted)
  list(SORT _sorted)
  set(_best "")
  set(_best_count 0)
  foreach(_k IN LISTS _sorted)
    set(_count 0)
    foreach(_other IN LISTS _keys)
      if(_other STREQUAL _k)
        math(EXPR _count "${_count} + 1")
      endif()
    endforeach()
    if(_count GREATER _best_count)
      set(_best "${_k}")
      set(_best_count ${_count})
    endif()
  endforeach()
  set(_shared "")
  set(_own "")
  foreach(_f _k IN ZIP_LISTS ARGN _keys)
    if(_k STREQUAL _best)
      list(APPEND _shared ${_f})
    else()
      list(APPEND _own ${_f})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _read)
  set(${_out}_SHARED "${_shared}" PARENT_SCOPE)
  set(${_out}_OWN "${_own}" PARENT_SCOPE)
  set(${_out}_READ "${_read}" PARENT_SCOPE)
endfunction()

# kv_test_program(<target> SOURCES <files>... [LIBS <libs>...] [QT]
# [PCH_GROUP <group>]): a test program on GoogleTest's main.  The programs
# of one PCH_GROUP (default: one per list of LIBS) compile with the same
# options and definitions (KV_TEST_DEFINITIONS_<group>) and share one
# precompiled header: the first makes it.  Records, for each file, the
# program that holds it (kv_test_program_of).
function(kv_test_program _target)
  cmake_parse_arguments(KV "QT" "PCH_GROUP" "SOURCES;LIBS" ${ARGN})
  add_executable(${_target} ${KV_SOURCES})
  target_link_libraries(${_target} PRIVATE ${KV_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${_target} PRIVATE ${KV_TESTS_DIR})
  # Every program gets the same options, so that a shared precompiled header
  # stays valid for all of them.
  target_compile_options(${_target} PRIVATE ${KV_TEST_PROGRAM_OPTIONS})
  if(KV_UNITY_TEST_PROGRAMS)
    set_target_properties(${_target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KV_UNITY_TEST_BATCH})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # A fixture in a file's anonymous namespace is the base of its tests'
      # classes; GCC warns about that in any file but the one compiled, and
      # in a group every file is included.
      target_compile_options(${_target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  if(NOT KV_PCH_GROUP)
    string(REPLACE ";" "," KV_PCH_GROUP "${KV_LIBS}")
  endif()
  target_compile_definitions(${_target} PRIVATE ${KV_TEST_DEFINITIONS_${KV_PCH_GROUP}})
  if(KV_PRECOMPILED_HEADERS)
    get_property(_maker GLOBAL PROPERTY KV_TEST_PCH:${KV_PCH_GROUP})
    if(_maker)
      target_precompile_headers(${_target} REUSE_FROM ${_maker})
    else()
      set_property(GLOBAL PROPERTY KV_TEST_PCH:${KV_PCH_GROUP} ${_target})
      target_precompile_headers(${_target} PRIVATE
        <gtest/gtest.h> <algorithm> <atomic> <chrono> <cmath> <condition_variable> <cstdint>
        <cstdlib> <cstring> <functional> <memory> <mutex> <string> <thread> <vector>)
      if(KV_QT)
        target_precompile_headers(${_target} PRIVATE <QApplication> <QWidget>)
      endif()
    endif()
  endif()
  foreach(_f IN LISTS KV_SOURCES)
    set_property(GLOBAL PROPERTY KV_TEST_PROGRAM_OF:${_f} ${_target})
  endforeach()
endfunction()

# kv_test_program_of(<file> <out>): the program that holds a test file
# (empty when none does).
function(kv_test_program_of _file _out)
  get_property(_t GLOBAL PROPERTY KV_TEST_PROGRAM_OF:${_file})
  set(${_out} "${_t}" PARENT_SCOPE)
endfunction()

# kv_test_programs(<folder> <out> [LIBS <libs>...] [QT] [PCH_GROUP <group>]
# [FILES <files>...] [NAME <name>]): the programs of a folder of tests/ (of
# FILES when given, else of every .cpp file in it), named after NAME
# (default: the folder); their targets in <out>, their sources in
# <out>_SOURCES.
function(kv_test_programs _folder _out)
  cmake_parse_arguments(KV "QT" "NAME;PCH_GROUP" "LIBS;FILES" ${ARGN})
  if(NOT DEFINED KV_FILES AND NOT "FILES" IN_LIST KV_KEYWORDS_MISSING_VALUES)
    file(GLOB KV_FILES CONFIGURE_DEPENDS ${KV_TESTS_DIR}/${_folder}/*.cpp)
  endif()
  if(NOT KV_NAME)
    string(REPLACE "/" "_" KV_NAME "${_folder}")
  endif()
  # Qt's headers are precompiled for the folder's program only: a file that
  # keeps a program of its own may not include them.
  if(NOT KV_PCH_GROUP)
    string(REPLACE ";" "," KV_PCH_GROUP "${KV_LIBS}")
  endif()
  set(_shared_options PCH_GROUP ${KV_PCH_GROUP})
  set(_own_options PCH_GROUP ${KV_PCH_GROUP})
  if(KV_QT)
    set(_shared_options QT PCH_GROUP ${KV_PCH_GROUP}-qt)
  endif()
  set(_targets "")
  kv_test_sets(_sets ${KV_FILES})
  # A file that comes to set up its process otherwise moves it to a program
  # of its own: an edit of any file read configures again.
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_sets_READ})
  if(_sets_SHARED)
    kv_test_program(kvtest_${KV_NAME} SOURCES ${_sets_SHARED} LIBS ${KV_LIBS} ${_shared_options})
    list(APPEND _targets kvtest_${KV_NAME})
  endif()
  foreach(_f IN LISTS _sets_OWN)
    get_filename_component(_n ${_f} NAME_WE)
    kv_test_program(kvtest_${KV_NAME}_${_n} SOURCES ${_f} LIBS ${KV_LIBS} ${_own_options})
    list(APPEND _targets kvtest_${KV_NAME}_${_n})
  endforeach()
  set(${_out} "${_targets}" PARENT_SCOPE)
  set(${_out}_SOURCES "${KV_FILES}" PARENT_SCOPE)
endfunction()
