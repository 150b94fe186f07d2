#!/usr/bin/env bash
# How cmake/KvTests.cmake splits a folder of test files between the folder's
# program and programs of their own, on small trees of files written here:
# a file whose process starts differently (a gtest environment, the global
# operator new or delete replaced, in its own text or in a header it
# includes) keeps a program of its own unless its set-up is its folder's
# most common one.
#
#   test_test_programs.sh <case>   (cases: the functions case_* below)
#   CMAKE: the cmake to run (default: cmake on the PATH)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
module="$here/../../cmake/KvTests.cmake"
cmake="${CMAKE:-cmake}"
case_name="${1:?usage: test_test_programs.sh <case>}"

tmp="$(mktemp -d "${TMPDIR:-/tmp}/kvtest-programs-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
tests="$tmp/tests"
mkdir -p "$tests"

fail() { echo "FAIL: $*" >&2; exit 1; }

# write PATH LINE...: a file under the tree's tests/, one argument a line.
write() {
  local path="$tests/$1"; shift
  mkdir -p "$(dirname "$path")"
  printf '%s\n' "$@" >"$path"
}

# The split of FOLDER's .cpp files, as "shared: a b | own: c" (file names
# without .cpp, sorted).
split_of() {  # split_of FOLDER
  cat >"$tmp/split.cmake" <<EOF
cmake_minimum_required(VERSION 3.25)
set(KV_TESTS_DIR "$tests")
include("$module")
file(GLOB _files "$tests/$1/*.cpp")
list(SORT _files)
kv_test_sets(_s \${_files})
foreach(_part SHARED OWN)
  set(_names "")
  foreach(_f IN LISTS _s_\${_part})
    get_filename_component(_n \${_f} NAME_WE)
    list(APPEND _names \${_n})
  endforeach()
  list(SORT _names)
  string(REPLACE ";" " " _names "\${_names}")
  message(STATUS "\${_part}: \${_names}")
endforeach()
EOF
  local out shared own
  out="$("$cmake" -P "$tmp/split.cmake" 2>&1)" || fail "cmake -P failed: $out"
  shared="$(sed -n 's/^-- SHARED: *//p' <<<"$out")"
  own="$(sed -n 's/^-- OWN: *//p' <<<"$out")"
  echo "shared: $shared | own: $own"
}

expect_split() {  # expect_split FOLDER WANTED
  local got
  got="$(split_of "$1")"
  [ "$got" = "$2" ] || fail "$1: $got, wanted $2"
}

env_file() {  # env_file PATH: registers a gtest environment in its own text
  write "$1" '#include <gtest/gtest.h>' 'namespace {' \
    'class Env : public ::testing::Environment {};' \
    'const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);' '}  // namespace'
}

# Files that register an environment or replace the global operator new keep
# programs of their own; a member operator new, and a comment that names the
# environment call, change nothing.
case_own_setup_keeps_a_program_of_its_own() {
  write layer/plain_a.cpp '#include <gtest/gtest.h>' '#include "plain.h"' 'TEST(A, B) {}'
  write layer/plain.h '#pragma once' 'inline int Plain() { return 1; }'
  write layer/plain_b.cpp '#include <gtest/gtest.h>' '#include "layer/plain.h"' 'TEST(B, C) {}'
  write layer/member.cpp '#include <new>' \
    '// Not ::testing::AddGlobalTestEnvironment: nothing process-wide here.' \
    'struct TPooled {' '  void* operator new(std::size_t ASize);' '};'
  env_file layer/with_env.cpp
  write layer/counts_allocations.cpp '#include <cstdlib>' '#include <new>' \
    'void* operator new(std::size_t ASize) { return std::malloc(ASize); }' \
    'void operator delete(void* AP) noexcept { std::free(AP); }'
  expect_split layer "shared: member plain_a plain_b | own: counts_allocations with_env"
}

# A set-up reached through headers (beside the file or under tests/) counts
# as the file's own: the folder's files that share the most common one make
# the folder's program, and a file without it keeps its own.
case_setup_through_headers() {
  env_file window/app_env.h
  write window/window_support.h '#pragma once' '#include "app_env.h"'
  write window/first.cpp '#include "window_support.h"'
  write window/second.cpp '#include "app_env.h"'
  write window/third.cpp '#include "window/window_support.h"'
  write window/startup.cpp '#include <gtest/gtest.h>' '#include "run_support.h"'
  write window/run_support.h '#pragma once' '#include <string>'
  expect_split window "shared: first second third | own: startup"
}

# As many files with a set-up as without: those without make the folder's
# program.
case_a_tie_goes_to_the_files_without_setup() {
  write tie/plain.cpp '#include <gtest/gtest.h>'
  env_file tie/env.h
  write tie/with_env.cpp '#include "env.h"'
  expect_split tie "shared: plain | own: with_env"
}

# KV_TEST_PROGRAM_OPTIONS reach the test programs' own sources, the
# shared precompiled header included, and nothing else: built at -O1 with
# -O0 for the test programs, a test file that fails to compile when
# optimised and a library file that fails to compile when not both build
# (a program of its own among them), with no precompiled header refused.
case_program_options_reach_the_test_programs_alone() {
  write opt/plain_a.cpp '#include <gtest/gtest.h>' '#include "lib.h"' \
    '#ifdef __OPTIMIZE__' '#error "a test program optimised"' '#endif' 'TEST(A, B) { EXPECT_EQ(Lib(), 1); }'
  write opt/plain_b.cpp '#include <gtest/gtest.h>' '#ifdef __OPTIMIZE__' '#error "a test program optimised"' '#endif' \
    'TEST(B, C) {}'
  env_file opt/own_env.h
  write opt/own.cpp '#include "own_env.h"' '#ifdef __OPTIMIZE__' '#error "a test program optimised"' '#endif' \
    'TEST(Own, D) {}'
  write opt/lib.h '#pragma once' 'int Lib();'
  mkdir -p "$tmp/src"
  printf '%s\n' '#ifndef __OPTIMIZE__' '#error "the library not optimised"' '#endif' 'int Lib() { return 1; }' \
    >"$tmp/src/lib.cpp"
  cat >"$tmp/src/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(Opt LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(GTest REQUIRED)
set(KV_TESTS_DIR "$tests")
include("$module")
add_compile_options(-Winvalid-pch -Werror)
add_library(kv_lib STATIC lib.cpp)
target_include_directories(kv_lib PUBLIC "$tests/opt")
kv_test_programs(opt _programs LIBS kv_lib)
message(STATUS "programs: \${_programs}")
EOF
  local out
  out="$("$cmake" -S "$tmp/src" -B "$tmp/build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O1 \
         -DKV_PRECOMPILED_HEADERS=ON -DKV_TEST_PROGRAM_OPTIONS=-O0 2>&1)" || fail "configure failed: $out"
  grep -q '^-- programs: kvtest_opt;kvtest_opt_own$' <<<"$out" || fail "not two programs: $out"
  out="$("$cmake" --build "$tmp/build" 2>&1)" || fail "the build failed: $out"
}

declare -F "case_$case_name" >/dev/null || fail "no case $case_name"
"case_$case_name"
echo "ok: $case_name"
