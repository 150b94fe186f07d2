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

# "NAME=SLOTS" for each test CTest lists in BUILD, sorted by name.
slots_of() {  # slots_of BUILD
  (cd "$1" && ctest --show-only=json-v1) >"$tmp/tests.json"
  cat >"$tmp/slots.cmake" <<'EOF'
file(READ "${JSON}" _json)
string(JSON _n LENGTH "${_json}" tests)
math(EXPR _last "${_n} - 1")
foreach(_i RANGE ${_last})
  string(JSON _name GET "${_json}" tests ${_i} name)
  set(_slots 1)
  string(JSON _props ERROR_VARIABLE _none GET "${_json}" tests ${_i} properties)
  if(NOT _none)
    string(JSON _np LENGTH "${_props}")
    math(EXPR _plast "${_np} - 1")
    foreach(_j RANGE ${_plast})
      string(JSON _pname GET "${_props}" ${_j} name)
      if(_pname STREQUAL "PROCESSORS")
        string(JSON _slots GET "${_props}" ${_j} value)
      endif()
    endforeach()
  endif()
  message("${_name}=${_slots}")
endforeach()
EOF
  "$cmake" -DJSON="$tmp/tests.json" -P "$tmp/slots.cmake" 2>&1 | LC_ALL=C sort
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

# A tree configured with KV_TEST_SUITE_RUNS: each suite of a layer's tests
# runs in one process (the cases write their process ids), each case's test
# keeps its name and passes, fails or is skipped on its own result; a suite
# whose process does not run to its end (an abort; a status set at exit, as
# the leak check's) fails as a test of its own and its cases are not run.
# The same tree without the option lists the same cases.
case_suite_runs_report_each_case() {
  write lay/test_cases.cpp '#include <gtest/gtest.h>' '#include <cstdio>' '#include <cstdlib>' \
    '#include <unistd.h>' '#include "lib.h"' \
    'static void Mark(const char* ACase) {' \
    '  if (FILE* f = std::fopen(std::getenv("KV_PIDS"), "a")) { std::fprintf(f, "%s %d\n", ACase, int(getpid())); std::fclose(f); }' \
    '}' \
    'TEST(Plain, Passes) { Mark("Plain.Passes"); EXPECT_EQ(Lib(), 1); sleep(1); }' \
    'TEST(Plain, Fails) { Mark("Plain.Fails"); ADD_FAILURE() << "the failure told"; }' \
    'TEST(Plain, Skips) { Mark("Plain.Skips"); GTEST_SKIP() << "not here"; }' \
    'template <class T> class Typed : public testing::Test {};' \
    'using TTypes = testing::Types<int, double>;' \
    'TYPED_TEST_SUITE(Typed, TTypes);' \
    'TYPED_TEST(Typed, Passes) { Mark("Typed.Passes"); }' \
    'class Param : public testing::TestWithParam<int> {};' \
    'TEST_P(Param, Passes) { Mark("Param.Passes"); EXPECT_GT(GetParam(), 0); }' \
    'INSTANTIATE_TEST_SUITE_P(Sizes, Param, testing::Values(1, 2),' \
    '                         [](const testing::TestParamInfo<int>& AInfo) { return AInfo.param == 1 ? "One" : "Two"; });' \
    'TEST(Crash, Aborts) { Mark("Crash.Aborts"); std::abort(); }' \
    'TEST(Crash, After) { Mark("Crash.After"); }' \
    'TEST(AtExit, Passes) { Mark("AtExit.Passes"); std::atexit([] { std::_Exit(23); }); }' \
    'TEST(Hang, Passes) { Mark("Hang.Passes"); }' \
    'TEST(Hang, Waits) { Mark("Hang.Waits"); for (;;) pause(); }'
  write lay/lib.h '#pragma once' 'int Lib();'
  mkdir -p "$tmp/src/cmake" "$tmp/src/tests"
  printf '%s\n' 'int Lib() { return 1; }' >"$tmp/src/lib.cpp"
  cp "$here/../../cmake/KvLayer.cmake" "$here/../../cmake/KvTests.cmake" "$tmp/src/cmake/"
  cp "$here/../suite_run.sh" "$tmp/src/tests/"
  printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(Suites LANGUAGES CXX)' \
    'set(CMAKE_CXX_STANDARD 20)' 'find_package(GTest REQUIRED)' 'find_package(Threads REQUIRED)' \
    'include(GoogleTest)' 'enable_testing()' "set(KV_TESTS_DIR \"$tests\")" \
    'include(cmake/KvTests.cmake)' 'include(cmake/KvLayer.cmake)' 'add_library(kv_lay STATIC lib.cpp)' \
    "target_include_directories(kv_lay PUBLIC \"$tests/lay\")" \
    'set(KV_CLOCK_BOUND_SUITES Plain Typed)' 'kv_layer_tests(lay)' >"$tmp/src/CMakeLists.txt"
  local cases names out runs
  cases="$(printf '%s\n' AtExit.Passes Crash.After Crash.Aborts Hang.Passes Hang.Waits Plain.Fails Plain.Passes Plain.Skips \
    Sizes/Param.Passes/One Sizes/Param.Passes/Two 'Typed.Passes<double>' 'Typed.Passes<int>' | LC_ALL=C sort)"
  # The suite runs as the sanitizer trees have them.
  local sanitize
  for runs in OFF ON; do
    sanitize=""
    [ $runs = OFF ] || sanitize=thread
    out="$("$cmake" -S "$tmp/src" -B "$tmp/build-$runs" -DKV_TEST_SUITE_RUNS=$runs -DKV_SANITIZE=$sanitize 2>&1)" ||
      fail "configure failed: $out"
    out="$("$cmake" --build "$tmp/build-$runs" 2>&1)" || fail "the build failed: $out"
    names="$(cd "$tmp/build-$runs" && ctest -N | sed -n 's/^ *Test *#[0-9]*: //p' | grep -v ' (suite run, ' | LC_ALL=C sort)"
    [ "$names" = "$cases" ] || fail "with KV_TEST_SUITE_RUNS=$runs the cases are listed as: $names"
  done
  names="$(cd "$tmp/build-ON" && ctest -N | sed -n 's/^ *Test *#[0-9]*: \(.*\) (suite run, kvtest_lay)$/\1/p' | LC_ALL=C sort | tr '\n' ' ')"
  [ "$names" = "AtExit Crash Hang Plain Sizes/Param Typed " ] || fail "the suite runs: $names"
  # CTest's slots: one for the cases of a suite that waits on the clock, in
  # both trees; in a suite's run, the run takes them.
  local slots
  slots="$(slots_of "$tmp/build-OFF" | grep -E '^(Plain|Typed|Crash)[.]' | tr '\n' ' ')"
  [ "$slots" = "Crash.Aborts=2 Crash.After=2 Plain.Fails=1 Plain.Passes=1 Plain.Skips=1 Typed.Passes<double>=1 Typed.Passes<int>=1 " ] ||
    fail "the plain tree's slots: $slots"
  slots="$(slots_of "$tmp/build-ON" | grep ' (suite run, ' | tr '\n' ' ')"
  [ "$slots" = "AtExit (suite run, kvtest_lay)=2 Crash (suite run, kvtest_lay)=2 Hang (suite run, kvtest_lay)=2 Plain (suite run, kvtest_lay)=1 Sizes/Param (suite run, kvtest_lay)=2 Typed (suite run, kvtest_lay)=1 " ] ||
    fail "the suite runs' slots: $slots"
  export KV_PIDS="$tmp/pids"
  # A suite's run leaves nothing holding its output once it has ended (CTest
  # reads the output to its end: the test would last as long).  Plain's run
  # lasts a second: its watcher has looked and waits to look again.
  local command holders
  command="$(cd "$tmp/build-ON" && ctest -N -V -R '^Plain \(suite run' | sed -n 's/^[0-9]*: Test command: //p')"
  [ -n "$command" ] || fail "no command for Plain's suite run"
  (cd "$tmp/build-ON" && eval "$command") >"$tmp/plain-run.out" 2>&1 </dev/null || :
  holders="$(find /proc/[0-9]*/fd -lname "$tmp/plain-run.out" 2>/dev/null || :)"
  [ -z "$holders" ] || fail "the suite run ended and left its output held: $holders"
  : >"$KV_PIDS"
  # A case that waits for ever is ended after a case's time-out (4 s here),
  # not after its suite run's (its cases' added up: 600 s).
  local started=$SECONDS
  out="$(cd "$tmp/build-ON" && KV_SUITE_RUN_CASE_LIMIT=4 ctest -j 4 --output-on-failure 2>&1)" && fail "ctest passed: $out"
  [ $((SECONDS - started)) -lt 120 ] || fail "the suite runs took $((SECONDS - started)) s: $out"
  grep -q 'suite_run: a case has run for 4 s' <<<"$out" || fail "the case that waits is not said to be ended: $out"
  # CTest's word for each test (the text after the dots of its result line).
  local word want name
  word() {  # word NAME
    awk -v n="$1" '$2 == "Test" && index($0, ": " n " ") > 0 {
                     s = substr($0, index($0, ": " n " ") + length(n) + 3); sub(/^[.* ]+/, "", s); sub(/ +[0-9.]+ sec$/, "", s)
                     print s; exit }' <<<"$out"
  }
  for want in "Plain.Passes=Passed" "Plain.Fails=Failed" "Plain.Skips=Skipped" \
              "Typed.Passes<int>=Passed" "Typed.Passes<double>=Passed" \
              "Sizes/Param.Passes/One=Passed" "Sizes/Param.Passes/Two=Passed" \
              "Plain (suite run, kvtest_lay)=Passed" "Crash (suite run, kvtest_lay)=Failed" \
              "AtExit (suite run, kvtest_lay)=Failed" "Hang (suite run, kvtest_lay)=Failed" \
              "Crash.Aborts=Not Run" "Crash.After=Not Run" "AtExit.Passes=Not Run" \
              "Hang.Passes=Not Run" "Hang.Waits=Not Run"; do
    name="${want%%=*}"
    [ "$(word "$name")" = "${want#*=}" ] || fail "$name: \"$(word "$name")\", not ${want#*=}: $out"
  done
  # The failing case's test shows its own words, and only its case.
  sed -n '/Test *#[0-9]*: Plain.Fails /,/Test *#[0-9]*: /p' <<<"$out" >"$tmp/fails"
  grep -q 'the failure told' "$tmp/fails" || fail "Plain.Fails's words are not in its output: $out"
  grep -q '^\[ RUN      \] Plain.Passes' "$tmp/fails" && fail "Plain.Fails's output holds another case: $out"
  # One process a suite, each case run once (Crash.After never).
  local suite count
  for suite in Plain Typed Param Crash AtExit Hang; do
    count="$(awk -v s="$suite" 'index($1, s ".") == 1 { print $2 }' "$KV_PIDS" | sort -u | wc -l)"
    [ "$count" = 1 ] || fail "the cases of $suite ran in $count processes: $(cat "$KV_PIDS")"
  done
  [ "$(wc -l <"$KV_PIDS")" = 11 ] || fail "not 11 cases run once each: $(cat "$KV_PIDS")"
}

declare -F "case_$case_name" >/dev/null || fail "no case $case_name"
"case_$case_name"
echo "ok: $case_name"
