#!/usr/bin/env bash
# scripts/korvelt run on a copy of itself, with stand-ins for apt-get,
# dpkg-query, sudo, id, nproc, cmake and ctest that record how they were
# called: the number of jobs the build and the tests get, and what the
# terminal shows while packages are installed (as root, through sudo, with
# neither, and when apt fails) and while CMake configures (the progress
# lines, when they come, and CMake's output when it fails).
#
#   test_korvelt.sh <case>   (cases: the functions case_* below)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
script="$here/../../scripts/korvelt"
case_name="${1:?usage: test_korvelt.sh <case>}"

tmp="$(mktemp -d "${TMPDIR:-/tmp}/kvtest-korvelt-XXXXXX")"
job=""  # a copy started in a process group of its own, ended with the test
trap '[ -z "$job" ] || kill -KILL -- "-$job" 2>/dev/null; rm -rf "$tmp"' EXIT
mkdir -p "$tmp/src/scripts" "$tmp/bin" "$tmp/tools" "$tmp/tmp"
cp "$script" "$tmp/src/scripts/korvelt"
calls="$tmp/calls"
: >"$calls"

# The system tools the script uses; nothing else of the system's PATH (no
# real sudo, apt-get or cmake) is reachable.
for t in bash env dirname basename cat sed grep mktemp rm mkdir uname wc head tail seq; do
  ln -s "$(command -v "$t")" "$tmp/tools/$t"
done
# sleep under a name of the copy's own, so that a sleep the script leaves
# behind is found by its command line.
printf '#!%s\nexec -a "$0" %q "$@"\n' "$(command -v bash)" "$(command -v sleep)" >"$tmp/tools/sleep"
chmod +x "$tmp/tools/sleep"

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
# cmake: a configure (-S) takes FAKE_CONFIGURE_SECONDS, and with
# FAKE_CONFIGURE=fail or warn writes what CMake writes then (status lines on
# its output, the error or warning on its error output).
cat >"$tmp/bin/cmake" <<'EOF'
#!/usr/bin/env bash
{ printf 'cmake'; printf ' %q' "$@"; echo; } >>"$FAKE_CALLS"
configure=""; [ "${1:-}" = "-S" ] && configure=1
while [ $# -gt 0 ]; do [ "$1" = "-B" ] && mkdir -p "$2"; shift; done
[ -n "$configure" ] || exit 0
[ -z "${FAKE_CONFIGURE_SECONDS:-}" ] || sleep "$FAKE_CONFIGURE_SECONDS"
case "${FAKE_CONFIGURE:-}" in
  fail)
    echo "-- The CXX compiler identification is GNU 12.2.0"
    echo "CMake Error at app/CMakeLists.txt:3 (find_package):" >&2
    echo "  Could not find a package configuration file provided by \"Qt6\"" >&2
    echo "-- Configuring incomplete, errors occurred!"
    exit 1 ;;
  warn)
    echo "-- Configuring done (0.4s)"
    echo "CMake Warning at tests/CMakeLists.txt:9 (message):" >&2
    echo "  GoogleTest's gmock not found" >&2
    echo "-- Generating done (0.1s)" ;;
esac
exit 0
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
# for an install, which fails when FAKE_APT_FAIL is set.  With
# FAKE_APT_PAUSE=S it writes what apt writes, in its order, and stops for S
# seconds at five points: the update's download; the install reading the
# package lists; 12 of 150 packages fetched (2 upgraded, 148 new); 60
# unpacked; 37 set up.  In a French locale its messages are French, as apt's
# and dpkg's are.
cat >"$tmp/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "apt-get DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-} $*" >>"$FAKE_CALLS"
fr=""
case "${LC_ALL:-${LC_MESSAGES:-${LANG:-}}}" in fr*) fr=1 ;; esac
say() { if [ -n "$fr" ]; then echo "$2"; else echo "$1"; fi; }
pause() { [ -z "${FAKE_APT_PAUSE:-}" ] || sleep "$FAKE_APT_PAUSE"; }
get() { say "Get:$1 http://deb.example/debian bookworm/main amd64 fakepkg$1 amd64 1.$1 [$1 kB]" \
            "Réception de :$1 http://deb.example/debian bookworm/main amd64 fakepkg$1 amd64 1.$1 [$1 kB]"; }
unpack() { say "Preparing to unpack .../fakepkg$1_1.$1_amd64.deb ..." "Préparation du dépaquetage de .../fakepkg$1_1.$1_amd64.deb ..."
           say "Unpacking fakepkg$1 (1.$1) ..." "Dépaquetage de fakepkg$1 (1.$1) ..."; }
set_up() { say "Setting up fakepkg$1 (1.$1) ..." "Paramétrage de fakepkg$1 (1.$1) ..."; }
for a in "$@"; do
  case "$a" in
    update)
      if [ -n "${FAKE_APT_PAUSE:-}" ]; then
        say "Get:1 http://deb.example/debian bookworm InRelease [151 kB]" "Réception de :1 http://deb.example/debian bookworm InRelease [151 kB]"
        pause
        say "Reading package lists..." "Lecture des listes de paquets..."
        exit 0
      fi
      for i in $(seq 1 40); do echo "Get:$i http://deb.example/debian bookworm/main Packages [$i kB]"; done
      exit 0 ;;
    install)
      if [ -n "${FAKE_APT_PAUSE:-}" ]; then
        say "Reading package lists..." "Lecture des listes de paquets..."
        pause
        say "Building dependency tree..." "Construction de l'arbre des dépendances..."
        say "2 upgraded, 148 newly installed, 0 to remove and 5 not upgraded." \
            "2 mis à jour, 148 nouvellement installés, 0 à enlever et 5 non mis à jour."
        say "Need to get 100 MB of archives." "Il est nécessaire de prendre 100 Mo dans les archives."
        for i in $(seq 1 12); do get "$i"; done
        pause
        for i in $(seq 13 150); do get "$i"; done
        say "Fetched 100 MB in 9s (11.1 MB/s)" "100 Mo réceptionnés en 9s (11,1 Mo/s)"
        for i in $(seq 1 60); do unpack "$i"; done
        pause
        for i in $(seq 61 150); do unpack "$i"; done
        for i in $(seq 1 37); do set_up "$i"; done
        pause
        for i in $(seq 38 150); do set_up "$i"; done
        exit 0
      fi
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
# with the environment reset, as sudo's env_reset does: the locale is kept
# (sudo checks LANG, LANGUAGE and LC_* and keeps them), and so are the
# stand-ins' own settings.
cat >"$tmp/bin/sudo" <<'EOF'
#!/usr/bin/env bash
echo "sudo $*" >>"$FAKE_CALLS"
if [ "$1" = "-v" ]; then
  [ -z "${FAKE_SUDO_REFUSES:-}" ] && exit 0
  echo "Sorry, user tester may not run sudo on testhost." >&2
  exit 1
fi
kept=(PATH="$PATH")
for v in $(compgen -e); do
  case "$v" in LANG|LANGUAGE|LC_*|FAKE_*) kept+=("$v=${!v}") ;; esac
done
exec env -i "${kept[@]}" "$@"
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

ms_now() { local us="${EPOCHREALTIME/[.,]/}"; echo $((us / 1000)); }

# korvelt_timed ARGS...: as korvelt, given 60 s at most, but each line of
# $out starts with the milliseconds since the start at which it reached the
# terminal; $out begins with "0 korvelt-start" and ends with
# "MS korvelt-exit RC" (the script ended) and "MS korvelt-eof" (nothing it
# started holds the terminal any more).
korvelt_timed() {
  local t0
  t0="$(ms_now)"
  set +e
  out="$(echo "0 korvelt-start"
         { (cd "$tmp" && timeout 60 env -i PATH="$tmp/bin:$tmp/tools" HOME="$tmp" TMPDIR="$tmp/tmp" \
                         FAKE_CALLS="$calls" "${fake_env[@]}" bash "$tmp/src/scripts/korvelt" "$@" 2>&1)
           echo "korvelt-exit $?"; } |
         while IFS= read -r line; do us="${EPOCHREALTIME/[.,]/}"; echo "$((us / 1000 - t0)) $line"; done
         us="${EPOCHREALTIME/[.,]/}"; echo "$((us / 1000 - t0)) korvelt-eof")"
  set -e
  rc="$(sed -n 's/^[0-9]* korvelt-exit //p' <<<"$out")"
  [ "$rc" != 124 ] || fail "korvelt $* did not end within 60 s: $out"
}

time_of() {  # time_of ERE: the milliseconds of the first line of $out whose text matches
  re="$1" awk '{ t = $1; sub(/^[0-9]+ /, "") } $0 ~ ENVIRON["re"] { print t; found = 1; exit }
                END { if (!found) print "none" }' <<<"$out"
}

# longest_silence FIRST LAST: the longest time, in ms, between two lines of
# $out from the first matching FIRST to the first after it matching LAST
# (EREs on the text), and the two lines.
longest_silence() {
  first="$1" last="$2" awk '
    { t = $1; sub(/^[0-9]+ /, "") }
    !on { if ($0 ~ ENVIRON["first"]) { on = 1; prev = t; was = $0 } next }
    { if (t - prev > gap) { gap = t - prev; between = "\"" was "\" and \"" $0 "\"" }
      prev = t; was = $0; if ($0 ~ ENVIRON["last"]) exit }
    END { print gap + 0 " ms, between " between }' <<<"$out"
}

# The processes the copy left: its own shell (or a ticker forked from it)
# or a sleep it started, found by their command lines.
leftovers() {
  local f
  for f in $(grep -laE "$tmp/(src/scripts/korvel[t]|tools/slee[p])" /proc/[0-9]*/cmdline 2>/dev/null); do
    tr '\0' ' ' <"$f" 2>/dev/null && echo
  done
  return 0
}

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

# The lines the terminal shows before the configure.
install_lines() { sed '/^korvelt: configuring /,$d' <<<"$out"; }

# As root: apt-get itself, non-interactive; the terminal shows two lines and
# nothing of apt's; the log goes once apt has succeeded.
case_install_as_root() {
  fake_env=(FAKE_MISSING="$missing" FAKE_UID=0)
  korvelt test
  [ "$rc" -eq 0 ] || fail "exit $rc: $out"
  [ "$(lines_of "$(install_lines)")" -eq 2 ] || fail "the install shows $(lines_of "$(install_lines)") lines, wanted 2: $out"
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
  [ "$(lines_of "$(install_lines)")" -eq 2 ] || fail "the install shows $(lines_of "$(install_lines)") lines, wanted 2: $out"
  grep -qx "sudo -v" "$calls" || fail "sudo not validated: $(cat "$calls")"
  grep -qx "apt-get DEBIAN_FRONTEND=noninteractive -o Dpkg::Use-Pty=0 $apt_install_line" "$calls" \
    || fail "no non-interactive install through sudo: $(cat "$calls")"
  grep -q "^sudo env DEBIAN_FRONTEND=noninteractive LC_ALL=C apt-get" "$calls" || fail "apt-get not through sudo: $(cat "$calls")"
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
  grep -qF "failed: env DEBIAN_FRONTEND=noninteractive LC_ALL=C apt-get -o Dpkg::Use-Pty=0 $apt_install_line" <<<"$out" \
    || fail "the failed command not shown: $(tail -n 3 <<<"$out")"
  [ -n "$(ls -A "$tmp/tmp")" ] || fail "the log was removed"
  ! grep -q "^cmake" "$calls" || fail "built after a failed install"
}

case_nothing_missing_runs_no_apt() {
  fake_env=(FAKE_UID=1000)
  korvelt test
  [ "$rc" -eq 0 ] || fail "exit $rc: $out"
  ! grep -v '^korvelt: configuring ' <<<"$out" || fail "output besides the configure's with nothing to install: $out"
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

# The default cadence: CMake configuring for 13 s gets a line at once, one
# at 10 s that says so, and no silence longer than the 10 s promised (1 s
# more allowed for a loaded machine) from the start to the end; once the
# script ends, nothing it started is left or holds the terminal.
case_progress_every_10_s_while_configuring() {
  fake_env=(FAKE_CONFIGURE_SECONDS=13 FAKE_UID=1000)
  korvelt_timed test
  [ "$rc" -eq 0 ] || fail "exit $rc: $out"
  local start tick silence said
  start="$(time_of '^korvelt: configuring the build in build/ \(CMake.s output: build/korvelt-configure\.log\)$')"
  [ "$start" != none ] || fail "no line when the configure starts: $out"
  tick="$(time_of '^korvelt: configuring the build in build/ \(CMake\) \.\.\. [0-9]+ s$')"
  [ "$tick" != none ] || fail "no progress line during a 13 s configure: $out"
  said="$(grep -m 1 -o '(CMake) \.\.\. [0-9]* s$' <<<"$out")"
  [ "$said" = "(CMake) ... 10 s" ] || fail "the first progress line says \"$said\", wanted \"(CMake) ... 10 s\": $out"
  [ $((tick - start)) -ge 9000 ] && [ $((tick - start)) -le 11000 ] \
    || fail "the first progress line came $((tick - start)) ms after the start, wanted 10 s: $out"
  silence="$(longest_silence '^korvelt-start$' '^korvelt-exit')"
  [ "${silence%% *}" -le 11000 ] || fail "promised a line at least every 10 s; silent for $silence: $out"
  local exited eof
  exited="$(time_of '^korvelt-exit')"; eof="$(time_of '^korvelt-eof$')"
  [ $((eof - exited)) -le 1000 ] \
    || fail "the terminal was held $((eof - exited)) ms after the script ended (waited for its output's end): $out"
  [ -z "$(leftovers)" ] || fail "left running after the script ended: $(leftovers)"
}

# While apt updates and installs (at a short interval, 0.2 s), every
# interval a line that says the step or the count and names apt's log: as
# root, and through sudo in a French locale (whose apt and dpkg would say
# "Paramétrage de" for "Setting up").  Plain lines, no carriage return or
# terminal control, as CI's log needs.
case_progress_while_installing() {
  local row uid lang log silence want prev at
  for row in "0 C" "1000 fr_FR.UTF-8"; do
    read -r uid lang <<<"$row"
    fake_env=(FAKE_MISSING="$missing" FAKE_UID="$uid" LANG="$lang" FAKE_APT_PAUSE=1.5 KORVELT_PROGRESS_INTERVAL=0.2)
    korvelt_timed test
    [ "$rc" -eq 0 ] || fail "uid $uid, $lang: exit $rc: $out"
    ! grep -q $'[\r\033]' <<<"$out" || fail "uid $uid, $lang: a carriage return or escape on the terminal: $(cat -A <<<"$out")"
    log="$(sed -n 's/^[0-9]* korvelt: installing cmake ninja-build (apt.s output: \(.*\))$/\1/p' <<<"$out")"
    [[ "$log" == "$tmp/tmp/korvelt-apt."* ]] || fail "uid $uid, $lang: the first line names no log in $tmp/tmp: $out"
    prev=0
    for want in "updating the package lists" "reading package lists" "downloading, 12 of 150 packages" \
                "60 of 150 packages unpacked" "37 of 150 packages set up"; do
      at="$(time_of "^korvelt: installing: $want \\(apt's output: $log\\)\$")"
      [ "$at" != none ] || fail "uid $uid, $lang: no \"korvelt: installing: $want (apt's output: $log)\": $out"
      [ "$at" -ge "$prev" ] || fail "uid $uid, $lang: \"$want\" came before the step ahead of it: $out"
      prev="$at"
    done
    ! grep '^[0-9]* korvelt: installing: ' <<<"$out" | grep -vF "(apt's output: $log)" \
      || fail "uid $uid, $lang: a progress line that does not name the log"
    silence="$(longest_silence '^korvelt: installing cmake ninja-build ' '^korvelt: installed ')"
    [ "${silence%% *}" -le 1200 ] || fail "uid $uid, $lang: a line every 0.2 s wanted; silent for $silence: $out"
    grep -q "^[0-9]* korvelt: installed 2 packages (150 set up " <<<"$out" || fail "uid $uid, $lang: no summary: $out"
  done
}

# CMake's output is kept in build/korvelt-configure.log: printed whole (its
# status lines and its errors) when the configure fails, and named when
# CMake warns.
case_configure_output_kept_and_shown() {
  local log="$tmp/src/build/korvelt-configure.log" line
  fake_env=(FAKE_UID=1000 FAKE_CONFIGURE=fail)
  : >"$calls"
  korvelt test
  [ "$rc" -eq 1 ] || fail "a failed configure: exit $rc, wanted 1: $out"
  for line in "-- The CXX compiler identification is GNU 12.2.0" "CMake Error at app/CMakeLists.txt:3 (find_package):" \
              '  Could not find a package configuration file provided by "Qt6"' "-- Configuring incomplete, errors occurred!"; do
    grep -qxF -- "$line" <<<"$out" || fail "a failed configure: \"$line\" not shown: $out"
    grep -qxF -- "$line" "$log" || fail "a failed configure: \"$line\" not kept in $log"
  done
  grep -qF "$log" <<<"$out" || fail "a failed configure: $log not named: $out"
  ! grep -q "^cmake --build" "$calls" || fail "built after a failed configure"
  fake_env=(FAKE_UID=1000 FAKE_CONFIGURE=warn)
  : >"$calls"
  korvelt test
  [ "$rc" -eq 0 ] || fail "a configure that warns: exit $rc: $out"
  grep -q "^korvelt: .*warn.*$log" <<<"$out" || fail "a configure that warns: no line naming $log: $out"
  grep -qxF "  GoogleTest's gmock not found" "$log" || fail "a configure that warns: the warning not kept in $log"
  grep -q "^cmake --build" "$calls" || fail "a configure that warns: nothing built"
}

# Interrupted (Ctrl-C reaches the script's process group) while CMake
# configures: the progress lines stop with it and nothing is left running.
case_interrupt_stops_the_progress() {
  local deadline lines
  set -m
  (cd "$tmp" && exec env -i PATH="$tmp/bin:$tmp/tools" HOME="$tmp" TMPDIR="$tmp/tmp" FAKE_CALLS="$calls" \
     FAKE_UID=1000 FAKE_CONFIGURE_SECONDS=30 KORVELT_PROGRESS_INTERVAL=0.2 \
     bash "$tmp/src/scripts/korvelt" test >"$tmp/out" 2>&1) &
  job=$!
  set +m
  deadline=$(($(ms_now) + 10000))
  until [ "$(grep -c '(CMake) \.\.\. ' "$tmp/out")" -ge 2 ]; do
    [ "$(ms_now)" -lt "$deadline" ] || fail "waited 10 s for two progress lines of the configure: $(cat "$tmp/out")"
    sleep 0.1
  done
  kill -INT -- "-$job"
  deadline=$(($(ms_now) + 5000))
  while kill -0 "$job" 2>/dev/null; do
    [ "$(ms_now)" -lt "$deadline" ] || fail "waited 5 s for the script to end after Ctrl-C: $(cat "$tmp/out")"
    sleep 0.1
  done
  job=""
  lines="$(wc -l <"$tmp/out")"
  sleep 1
  [ "$(wc -l <"$tmp/out")" -eq "$lines" ] || fail "lines came after the interrupt: $(tail -n +"$lines" "$tmp/out")"
  [ -z "$(leftovers)" ] || fail "left running after Ctrl-C: $(leftovers)"
}

case_progress_interval_refused() {
  local bad
  for bad in 0 0.0 -1 ten 1e3 .; do
    : >"$calls"
    fake_env=(KORVELT_PROGRESS_INTERVAL="$bad")
    korvelt test
    [ "$rc" -eq 2 ] || fail "interval $bad: exit $rc, wanted 2 ($out)"
    [ ! -s "$calls" ] || fail "interval $bad: ran $(cat "$calls")"
  done
}

declare -F "case_$case_name" >/dev/null || fail "no case $case_name"
"case_$case_name"
echo "ok: $case_name"
