#!/usr/bin/env bash
# scripts/korvelt run on a copy of itself, with stand-ins for apt-get,
# dpkg-query, sudo, id, nproc, cmake and ctest that record how they were
# called: the number of jobs the build and the tests get, and what the
# terminal shows while packages are installed (as root, through sudo, with
# neither, and when apt fails).
#
#   test_korvelt.sh <case>   (cases: the functions case_* below)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
script="$here/../../scripts/korvelt"
case_name="${1:?usage: test_korvelt.sh <case>}"

tmp="$(mktemp -d "${TMPDIR:-/tmp}/kvtest-korvelt-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/src/scripts" "$tmp/bin" "$tmp/tools" "$tmp/tmp"
cp "$script" "$tmp/src/scripts/korvelt"
calls="$tmp/calls"
: >"$calls"

# The system tools the script uses; nothing else of the system's PATH (no
# real sudo, apt-get or cmake) is reachable.
for t in bash env dirname basename cat sed grep mktemp rm mkdir uname wc head tail seq; do
  ln -s "$(command -v "$t")" "$tmp/tools/$t"
done

# Stand-ins.  Each appends one line to $calls.
cat >"$tmp/bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
pkg="${*: -1}"
for m in ${FAKE_MISSING:-}; do [ "$m" = "$pkg" ] && exit 1; done
printf 'install ok installed'
EOF
cat >"$tmp/bin/id" <<'EOF'
#!/usr/bin/env bash
echo "${FAKE_UID:-0}"
EOF
cat >"$tmp/bin/nproc" <<'EOF'
#!/usr/bin/env bash
echo 7
EOF
cat >"$tmp/bin/cmake" <<'EOF'
#!/usr/bin/env bash
{ printf 'cmake'; printf ' %q' "$@"; echo; } >>"$FAKE_CALLS"
while [ $# -gt 0 ]; do [ "$1" = "-B" ] && mkdir -p "$2"; shift; done
EOF
cat >"$tmp/bin/ctest" <<'EOF'
#!/usr/bin/env bash
echo "ctest $*" >>"$FAKE_CALLS"
EOF
# setarch ARCH -R COMMAND...: runs the command.
cat >"$tmp/bin/setarch" <<'EOF'
#!/usr/bin/env bash
echo "setarch $*" >>"$FAKE_CALLS"
shift 2
exec "$@"
EOF
# apt-get: 40 lines for an update, 150 packages set up (with progress lines)
# for an install, which fails when FAKE_APT_FAIL is set.
cat >"$tmp/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "apt-get DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-} $*" >>"$FAKE_CALLS"
for a in "$@"; do
  case "$a" in
    update)
      for i in $(seq 1 40); do echo "Get:$i http://deb.example/debian bookworm/main Packages [$i kB]"; done
      exit 0 ;;
    install)
      for i in $(seq 1 150); do
        echo "Unpacking fakepkg$i (1.$i) ..."
        echo "Setting up fakepkg$i (1.$i) ..."
      done
      if [ -n "${FAKE_APT_FAIL:-}" ]; then
        echo "E: Sub-process /usr/bin/dpkg returned an error code (1)" >&2
        exit 100
      fi
      exit 0 ;;
  esac
done
EOF
# sudo: -v validates (refused when FAKE_SUDO_REFUSES is set); a command runs
# with the environment reset, as sudo's env_reset does.
cat >"$tmp/bin/sudo" <<'EOF'
#!/usr/bin/env bash
echo "sudo $*" >>"$FAKE_CALLS"
if [ "$1" = "-v" ]; then
  [ -z "${FAKE_SUDO_REFUSES:-}" ] && exit 0
  echo "Sorry, user tester may not run sudo on testhost." >&2
  exit 1
fi
exec env -i PATH="$PATH" FAKE_CALLS="$FAKE_CALLS" "$@"
EOF
chmod +x "$tmp/bin"/*

fail() { echo "FAIL: $*" >&2; exit 1; }

# korvelt ARGS...: runs the copy with the variables in $fake_env added to a
# bare environment; sets $out (terminal output) and $rc.
fake_env=()
korvelt() {
  set +e
  out="$(cd "$tmp" && env -i PATH="$tmp/bin:$tmp/tools" HOME="$tmp" TMPDIR="$tmp/tmp" FAKE_CALLS="$calls" \
         "${fake_env[@]}" bash "$tmp/src/scripts/korvelt" "$@" 2>&1)"
  rc=$?
  set -e
}

# The -j the build and the test run got.
jobs_of() {  # jobs_of cmake|ctest
  local line
  if [ "$1" = cmake ]; then line="$(grep '^cmake --build ' "$calls" || true)"
  else line="$(grep '^ctest ' "$calls" || true)"; fi
  [ -n "$line" ] || { echo none; return; }
  sed -E 's/.* -j ([^ ]+).*/\1/' <<<"$line"
}

expect_jobs() {  # expect_jobs N ARGS...
  local want="$1"; shift
  : >"$calls"
  korvelt "$@"
  [ "$rc" -eq 0 ] || fail "korvelt $* exited $rc: $out"
  [ "$(jobs_of cmake)" = "$want" ] || fail "korvelt $* (${fake_env[*]}): build with -j $(jobs_of cmake), wanted $want"
  [ "$(jobs_of ctest)" = "$want" ] || fail "korvelt $* (${fake_env[*]}): ctest with -j $(jobs_of ctest), wanted $want"
}

lines_of() { [ -z "$1" ] && echo 0 || wc -l <<<"$1"; }

missing="cmake ninja-build"
apt_install_line="install -y --no-install-recommends cmake ninja-build"

case_jobs_one_per_core() {
  expect_jobs 7 test
}

case_jobs_from_variable() {
  fake_env=(KORVELT_JOBS=3)
  expect_jobs 3 test
}

case_jobs_from_option() {
  fake_env=(KORVELT_JOBS=5)
  expect_jobs 2 -j 2 test
  expect_jobs 3 -j3 test
  expect_jobs 4 test --jobs=4
  expect_jobs 1 --jobs 1 test
}

case_jobs_refused() {
  local bad
  for bad in "KORVELT_JOBS=0" "KORVELT_JOBS=two" "KORVELT_JOBS=-1"; do
    : >"$calls"
    fake_env=("$bad")
    korvelt test
    [ "$rc" -eq 2 ] || fail "$bad: exit $rc, wanted 2 ($out)"
    [ ! -s "$calls" ] || fail "$bad: ran $(cat "$calls")"
  done
  fake_env=()
  korvelt -j x test
  [ "$rc" -eq 2 ] || fail "-j x: exit $rc, wanted 2 ($out)"
  korvelt test -j
  [ "$rc" -eq 2 ] || fail "-j alone: exit $rc, wanted 2 ($out)"
}

# As root: apt-get itself, non-interactive; the terminal shows two lines and
# nothing of apt's; the log goes once apt has succeeded.
case_install_as_root() {
  fake_env=(FAKE_MISSING="$missing" FAKE_UID=0)
  korvelt test
  [ "$rc" -eq 0 ] || fail "exit $rc: $out"
  [ "$(lines_of "$out")" -eq 2 ] || fail "the terminal shows $(lines_of "$out") lines, wanted 2: $out"
  grep -q "^korvelt: installed 2 packages (150 set up" <<<"$out" || fail "no summary: $out"
  ! grep -q "Setting up\|Get:" <<<"$out" || fail "apt's output reached the terminal: $out"
  ! grep -q "^sudo" "$calls" || fail "sudo used as root: $(cat "$calls")"
  grep -qx "apt-get DEBIAN_FRONTEND=noninteractive -o Dpkg::Use-Pty=0 update" "$calls" \
    || fail "no update: $(cat "$calls")"
  grep -qx "apt-get DEBIAN_FRONTEND=noninteractive -o Dpkg::Use-Pty=0 $apt_install_line" "$calls" \
    || fail "no install of $missing: $(cat "$calls")"
  [ -z "$(ls -A "$tmp/tmp")" ] || fail "log left behind: $(ls -A "$tmp/tmp")"
  grep -q "^cmake --build" "$calls" || fail "no build after the install"
}

# A user with sudo: validated first, apt-get through it, still non-interactive
# although sudo resets the environment.
case_install_with_sudo() {
  fake_env=(FAKE_MISSING="$missing" FAKE_UID=1000)
  korvelt test
  [ "$rc" -eq 0 ] || fail "exit $rc: $out"
  [ "$(lines_of "$out")" -eq 2 ] || fail "the terminal shows $(lines_of "$out") lines, wanted 2: $out"
  grep -qx "sudo -v" "$calls" || fail "sudo not validated: $(cat "$calls")"
  grep -qx "apt-get DEBIAN_FRONTEND=noninteractive -o Dpkg::Use-Pty=0 $apt_install_line" "$calls" \
    || fail "no non-interactive install through sudo: $(cat "$calls")"
  grep -q "^sudo env DEBIAN_FRONTEND=noninteractive apt-get" "$calls" || fail "apt-get not through sudo: $(cat "$calls")"
}

# Neither root nor sudo (absent, or refusing): the exact command to run as
# root, and nothing run.
case_install_without_sudo() {
  local exact="  apt-get update && apt-get install -y --no-install-recommends cmake ninja-build"
  rm "$tmp/bin/sudo"
  fake_env=(FAKE_MISSING="$missing" FAKE_UID=1000)
  korvelt test
  [ "$rc" -eq 1 ] || fail "no sudo: exit $rc, wanted 1: $out"
  grep -qxF -- "$exact" <<<"$out" || fail "no sudo: the apt command not shown: $out"
  ! grep -q "^apt-get\|^cmake" "$calls" || fail "no sudo: ran $(cat "$calls")"
}

case_install_sudo_refuses() {
  local exact="  apt-get update && apt-get install -y --no-install-recommends cmake ninja-build"
  fake_env=(FAKE_MISSING="$missing" FAKE_UID=1000 FAKE_SUDO_REFUSES=1)
  korvelt test
  [ "$rc" -eq 1 ] || fail "sudo refuses: exit $rc, wanted 1: $out"
  grep -qxF -- "$exact" <<<"$out" || fail "sudo refuses: the apt command not shown: $out"
  ! grep -q "^apt-get\|^cmake" "$calls" || fail "sudo refuses: ran $(cat "$calls")"
}

# apt fails: its whole output and the command that failed are shown, the log
# is kept, nothing is built.
case_install_failure_shows_the_log() {
  fake_env=(FAKE_MISSING="$missing" FAKE_UID=0 FAKE_APT_FAIL=1)
  korvelt test
  [ "$rc" -ne 0 ] || fail "apt failed and korvelt succeeded: $out"
  [ "$(grep -c '^Get:' <<<"$out")" -eq 40 ] || fail "the update's 40 lines not all shown: $out"
  [ "$(grep -c '^Setting up ' <<<"$out")" -eq 150 ] || fail "the install's 150 packages not all shown"
  grep -q "^E: Sub-process /usr/bin/dpkg returned an error code (1)" <<<"$out" || fail "apt's error not shown"
  grep -qF "failed: env DEBIAN_FRONTEND=noninteractive apt-get -o Dpkg::Use-Pty=0 $apt_install_line" <<<"$out" \
    || fail "the failed command not shown: $(tail -n 3 <<<"$out")"
  [ -n "$(ls -A "$tmp/tmp")" ] || fail "the log was removed"
  ! grep -q "^cmake" "$calls" || fail "built after a failed install"
}

case_nothing_missing_runs_no_apt() {
  fake_env=(FAKE_UID=1000)
  korvelt test
  [ "$rc" -eq 0 ] || fail "exit $rc: $out"
  [ -z "$out" ] || fail "output with nothing to install: $out"
  ! grep -q "^apt-get\|^sudo" "$calls" || fail "ran $(cat "$calls")"
}

# The configure options of the call that configured DIR (a path under the
# copy), one a line, sorted; the tests' and benchmarks' switches left out.
configure_options_of() {  # configure_options_of DIR
  local line
  line="$(grep "^cmake -S .* -B $tmp/src/$1 " "$calls" | tail -n 1)"
  eval "local args=($line)"
  printf '%s\n' "${args[@]}" | grep '^-D' | grep -v '^-DKV_BUILD_TESTS=\|^-DKV_BUILD_BENCH=' | sort
}

# `run` and `test` share build/: they configure it alike but for the tests
# and benchmarks, so that going from one to the other builds the program
# again only where its sources changed.
case_run_and_test_configure_build_alike() {
  fake_env=(FAKE_UID=1000)
  : >"$calls"
  korvelt run
  local run_options
  run_options="$(configure_options_of build)"
  [ -n "$run_options" ] || fail "run did not configure build/: $(cat "$calls")"
  grep -q "^cmake --build $tmp/src/build .*--target korvelt" "$calls" || fail "run did not build the program: $(cat "$calls")"
  : >"$calls"
  korvelt test
  [ "$rc" -eq 0 ] || fail "test exited $rc: $out"
  [ "$(configure_options_of build)" = "$run_options" ] \
    || fail "run configures build/ with
$run_options
and test with
$(configure_options_of build)"
}

# The ThreadSanitizer stage builds the targets CMake makes for the threaded
# layers' tests ($KV_LAYER_TEST_TARGETS, from the build tree this runs in),
# and nothing else.
case_thread_stage_builds_the_layers_test_targets() {
  [ -n "${KV_LAYER_TEST_TARGETS:-}" ] || fail "KV_LAYER_TEST_TARGETS is not set"
  fake_env=(FAKE_UID=1000)
  : >"$calls"
  korvelt sanitize thread
  [ "$rc" -eq 0 ] || fail "sanitize thread exited $rc: $out"
  local line t n=0
  line="$(grep "^cmake --build $tmp/src/build-tsan " "$calls" || true)"
  [ -n "$line" ] || fail "nothing built in build-tsan: $(cat "$calls")"
  for t in $(grep -o -- '--target [^ ]*' <<<"$line" | cut -d' ' -f2); do
    n=$((n + 1))
    [[ " $KV_LAYER_TEST_TARGETS " == *" $t "* ]] \
      || fail "the thread stage builds $t, which CMake does not make (it makes: $KV_LAYER_TEST_TARGETS)"
  done
  [ "$n" -ge 5 ] || fail "the thread stage builds $n targets: $line"
  grep -q "^ctest .* -L platform|data|components|devices|app -LE sound-server" "$calls" \
    || fail "the thread stage's tests: $(grep '^ctest\|^setarch' "$calls")"
}

declare -F "case_$case_name" >/dev/null || fail "no case $case_name"
"case_$case_name"
echo "ok: $case_name"
