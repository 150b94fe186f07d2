#!/usr/bin/env bash
# scripts/korvelt run on a copy of itself, with stand-ins for apt-get,
# dpkg-query, sudo, id, nproc, cmake and ctest that record how they were
# called: the number of jobs the build and the tests get, and what the
# terminal shows while packages are installed (as root, through sudo, with
# neither, and when apt fails) and while CMake configures (the progress
# lines, when they come, and CMake's output when it fails).  Time is the
# test's own: sleep and date stand in for the real ones and follow a clock
# that moves only when the test moves it, so that a busy machine changes
# nothing of what is checked.
#
#   test_korvelt.sh <case>   (cases: the functions case_* below)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
script="$here/../../scripts/korvelt"
case_name="${1:?usage: test_korvelt.sh <case>}"

tmp="$(mktemp -d "${TMPDIR:-/tmp}/kvtest-korvelt-XXXXXX")"
job=""  # a copy started in a process group of its own, ended with the test
holder=""  # a process group of the test's own that holds a tree's lock, ended with the test
trap '[ -z "$job" ] || kill -KILL -- "-$job" 2>/dev/null; [ -z "$holder" ] || kill -KILL -- "-$holder" 2>/dev/null; rm -rf "$tmp"' EXIT
mkdir -p "$tmp/src/scripts" "$tmp/bin" "$tmp/tools" "$tmp/tmp" "$tmp/clock/waiting"
cp "$script" "$tmp/src/scripts/korvelt"
calls="$tmp/calls"
: >"$calls"

# The system tools the script uses; nothing else of the system's PATH (no
# real sudo, apt-get or cmake) is reachable.
for t in bash env dirname basename cat sed grep mktemp rm mkdir uname wc head tail seq chrt ionice renice tee awk; do
  ln -s "$(command -v "$t")" "$tmp/tools/$t"
done
# The test's clock: $clock/now holds its microseconds, from 0 at each run;
# only the test moves it (clock_drive, below).  `sleep S` (under a name of
# the copy's own, so that a sleep the script leaves behind is found by its
# command line) notes in $clock/waiting/PID the time it wakes at, S and
# $late_us later (each sleeper wakes that late, as on a busy machine), and
# waits for the clock to get there; a signal ends it as it ends sleep.
# `date +%s%6N` reads the clock.
clock="$tmp/clock"
late_us=300000
echo 0 >"$clock/now"
mkfifo "$clock/never"  # nothing is written to it: a wait of read -t
cat >"$tmp/tools/sleep" <<EOF
#!$(command -v bash)
clock=$(printf %q "$clock")
late_us=$late_us
rm=$(printf %q "$(command -v rm)")
EOF
cat >>"$tmp/tools/sleep" <<'EOF'
[[ "${1:-}" =~ ^([0-9]*)(\.([0-9]*))?$ ]] || { echo "sleep (test): cannot sleep \"$*\"" >&2; exit 1; }
fraction="${BASH_REMATCH[3]}000000"
read -r now <"$clock/now"
wake=$((now + 10#${BASH_REMATCH[1]:-0} * 1000000 + 10#${fraction:0:6} + late_us))
me="$clock/waiting/$$"
for sig in INT TERM; do trap "\$rm -f -- '$me'; trap - $sig; kill -$sig \$\$" "$sig"; done
exec 3<>"$clock/never"
read -r stat <"/proc/$$/stat"
stat=(${stat##*) })
echo "$wake ${stat[19]}" >"$me"  # and the process's start (a note left by a killed one names no other)
while read -r now <"$clock/now"; [ "$now" -lt "$wake" ]; do read -r -t 0.01 -u 3 _ || :; done
"$rm" -f -- "$me"
EOF
cat >"$tmp/tools/date" <<EOF
#!$(command -v bash)
[ "\$*" = "+%s%6N" ] || { echo "date (test): cannot show \"\$*\"" >&2; exit 1; }
read -r now <$(printf %q "$clock/now")
echo \$((1797000000000000 + now))
EOF
chmod +x "$tmp/tools/sleep" "$tmp/tools/date"

# Stand-ins.  Each appends one line to $calls.
# dpkg-query -W -f='${Package} ${Status}\n' PACKAGE...: each package but
# those in FAKE_MISSING installed.  Of those, the first is known and not
# installed (as one removed, or only listed), the others are unknown.
cat >"$tmp/bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
[ "${1:-}" = -W ] && [ "${2:-}" = '-f=${Package} ${Status}\n' ] \
  || { echo "dpkg-query (test): cannot answer \"$*\"" >&2; exit 2; }
shift 2
rc=0
for pkg in "$@"; do
  if [ "$pkg" = "${FAKE_MISSING%% *}" ]; then
    echo "$pkg unknown ok not-installed"
  elif [[ " ${FAKE_MISSING:-} " == *" $pkg "* ]]; then
    echo "dpkg-query: no packages found matching $pkg" >&2
    rc=1
  else
    echo "$pkg install ok installed"
  fi
done
exit "$rc"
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
# Each call also notes, in FAKE_CALLS.policy, the CPU scheduling policy it
# runs under (as chrt reads it); a build (--build DIR) fails when DIR ends
# in FAKE_BUILD_FAIL.  A configure notes, in FAKE_CALLS.cache, the C++
# compiler of the cache it finds in its tree ("DIR: " and nothing when it
# finds none).
cat >"$tmp/bin/cmake" <<'EOF'
#!/usr/bin/env bash
{ printf 'cmake'; printf ' %q' "$@"; echo; } >>"$FAKE_CALLS"
echo "cmake $1 $2: $(chrt -p $$ | sed -n 's/.*scheduling policy: //p')" >>"$FAKE_CALLS.policy"
configure=""; [ "${1:-}" = "-S" ] && configure=1
if [ "${1:-}" = "--build" ] && [ -n "${FAKE_BUILD_FAIL:-}" ] && [[ "$2" == *"$FAKE_BUILD_FAIL" ]]; then
  echo "FAILED: tests/CMakeFiles/kvtest_platform.dir/platform/test_rt_timer.cpp.o"
  exit 1
fi
dir=""
while [ $# -gt 0 ]; do [ "$1" = "-B" ] && { mkdir -p "$2"; dir="$2"; }; shift; done
[ -n "$configure" ] || exit 0
echo "$dir: $(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt" 2>/dev/null)" >>"$FAKE_CALLS.cache"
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
# ctest: notes its tree and options in FAKE_CALLS.ctest as well ("DIR:
# OPTIONS" when it starts, "end DIR: OPTIONS" when it ends), and in
# FAKE_CALLS.nice its nice value ("DIR: OPTIONS: NICE").  The run of the
# sound-server tests (-L sound-server) waits, on real time, until a run in
# build-tsan/ has started (60 s at most), says whether it saw one, and
# exits FAKE_CTEST_SOUND_RC; a run that leaves them out (-LE
# sound-server) exits FAKE_CTEST_REST_RC, or in build-tsan/
# FAKE_CTEST_THREAD_RC.  A run that fails writes what CTest writes then:
# a case's failure and the list of failed tests, which names the run
# (Sound.Fails, Rest.Fails, Thread.Fails).
cat >"$tmp/bin/ctest" <<'EOF'
#!/usr/bin/env bash
echo "ctest $*" >>"$FAKE_CALLS"
echo "$PWD: $*" >>"$FAKE_CALLS.ctest"
read -r stat <"/proc/$$/stat"
stat=(${stat##*) })
echo "$PWD: $*: ${stat[16]}" >>"$FAKE_CALLS.nice"
# Whether a run in build-tsan/ has started (the shell's own reads: this
# waits in a loop).
thread_stage_seen() {
  local line
  while IFS= read -r line; do [[ "$line" == */build-tsan:\ * ]] && return 0; done <"$FAKE_CALLS.ctest"
  return 1
}
wait_for_the_thread_stage() {  # wait_for_the_thread_stage WHAT
  local seen="did not see"
  for _ in $(seq 3000); do
    thread_stage_seen && { seen="saw"; break; }
    read -r -t 0.02 _ <>"$FAKE_NEVER" || :
  done
  echo "$1: $seen the thread stage start"
}
rc=0
case " $* " in
  *" -L sound-server "*)
    wait_for_the_thread_stage "sound-server tests"
    rc="${FAKE_CTEST_SOUND_RC:-0}" run=Sound ;;
  *" -LE sound-server "*)
    if [[ "$PWD" == */build-tsan ]]; then rc="${FAKE_CTEST_THREAD_RC:-0}" run=Thread
    else rc="${FAKE_CTEST_REST_RC:-0}" run=Rest; fi ;;
esac
if [ "$rc" -ne 0 ]; then
  echo "[ RUN      ] $run.Fails"
  echo "/src/tests/fails.cpp:12: Failure"
  echo "Expected: the $run run to pass"
  echo "[  FAILED  ] $run.Fails (5 ms)"
  echo
  echo "The following tests FAILED:"
  printf '\t%4d - %s (Failed)                     %s\n' 7 "$run.Fails" "$run"
  echo "Errors while running CTest"
fi
echo "end $PWD: $*" >>"$FAKE_CALLS.ctest"
exit "$rc"
EOF
# flock: the real one, but a wait for a lock tries again every 0.1 s on the
# test's clock (the real wait would hold the clock still).
cat >"$tmp/bin/flock" <<EOF
#!$(command -v bash)
real=$(printf %q "$(command -v flock)")
EOF
cat >>"$tmp/bin/flock" <<'EOF'
[ "$1" = -n ] && exec "$real" "$@"
until "$real" -n "$@"; do sleep 0.1; done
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
# seconds at six points: the update's download; the install reading the
# package lists; 12 of 150 packages fetched (2 upgraded, 148 new); 60
# unpacked, none set up; 110 unpacked, 37 set up (in turns, as dpkg does
# with many packages); 150 unpacked, still 37 set up.  In a French locale
# its messages are French, as apt's and dpkg's are.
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
        for i in $(seq 61 80); do unpack "$i"; done
        for i in $(seq 1 37); do set_up "$i"; done
        for i in $(seq 81 110); do unpack "$i"; done
        pause
        for i in $(seq 111 150); do unpack "$i"; done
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
# Straight to bash, without env in between: these run hundreds of times.
sed -i "1s|^#!/usr/bin/env bash\$|#!$(command -v bash)|" "$tmp/bin"/*
chmod +x "$tmp/bin"/*

fail() { echo "FAIL: $*" >&2; exit 1; }
# A short wait of real time (the test's sleep runs on its clock).
exec {never}<>"$clock/never"
sleep_a_little() { read -r -t 0.01 -u "$never" _ || :; }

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
  # CTest counts slots, two per job (a test that keeps a core busy takes two).
  [ "$(jobs_of ctest)" = "$((2 * want))" ] \
    || fail "korvelt $* (${fake_env[*]}): ctest with -j $(jobs_of ctest), wanted $((2 * want))"
}

lines_of() { [ -z "$1" ] && echo 0 || wc -l <<<"$1"; }

ms_now() { local us="${EPOCHREALTIME/[.,]/}"; echo $((us / 1000)); }
real_ms() { real=$((${EPOCHREALTIME/[.,]/} / 1000)); }  # the same into $real, in a loop

# The copy under the test's clock.  clock_start ARGS...: starts it (in a
# process group of its own, its terminal a pipe) with the clock at 0.
# clock_drive [ERE N]: reads its terminal into $out, each line after the
# milliseconds of the clock at which it came ($out begins with "0
# korvelt-start"), until the script has ended ("MS korvelt-exit RC", $rc
# set; nothing it started may be left then) and its terminal with it, or
# until N lines match ERE.  Whenever every process of the copy waits, on
# the clock or on a child, and every line written is read, the clock moves
# to the earliest wake-up; nothing else moves it, so that how busy the
# machine is changes only how long a run takes.  With $clock_frozen set the
# clock stays, and a copy that waits on it instead of ending fails.  With
# $clock_stall set to "FROM TO" (microseconds) the machine stalls once:
# the first wake-up after FROM comes at TO instead, with every other one
# due by then.
clock_us=0
clock_frozen=""
clock_stall=""
terminal=""
clock_set() { echo "$1" >"$clock/now.new" && mv -f "$clock/now.new" "$clock/now"; clock_us="$1"; }

clock_start() {
  [ -r "/proc/$$/task/$$/children" ] && [ -r "/proc/$$/schedstat" ] \
    || fail "the test's clock needs /proc/PID/task/PID/children and /proc/PID/schedstat"
  clock_set 0
  clock_frozen=""
  rm -f "$clock/waiting"/*
  [ -p "$tmp/terminal" ] || mkfifo "$tmp/terminal"
  out="0 korvelt-start"
  rc=""
  # Ctrl-C as at a terminal: the signal is not ignored, even if it is in
  # this test (started in the background of a shell).
  set -m
  (cd "$tmp" && exec env --default-signal=INT -i PATH="$tmp/bin:$tmp/tools" HOME="$tmp" TMPDIR="$tmp/tmp" \
     FAKE_CALLS="$calls" "${fake_env[@]}" bash "$tmp/src/scripts/korvelt" "$@" </dev/null >"$tmp/terminal" 2>&1) &
  job=$!
  set +m
  exec {terminal}<"$tmp/terminal"
  clock_run_start="$(ms_now)"
}

state_of() {  # state_of PID: sets $state to the process's state letter ("" when gone) and $started
  local stat=""
  state="" started=""
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 0
  stat=(${stat##*) })
  state="${stat[0]}" started="${stat[19]}"
}

# clock_look: the copy's processes as they are, in $look ("" when one is at
# work): each waiting on the clock (a sleep listed in $clock/waiting, its
# wake-up ahead, nothing under it) or on its children (and its time run so
# far); $wake_next: the earliest wake-up ("" when none).
clock_look() {
  look="" wake_next=""
  local todo=("$job") p wake since kids run
  while [ ${#todo[@]} -gt 0 ]; do
    p="${todo[-1]}"
    unset 'todo[-1]'
    state_of "$p"
    [ "$state" = S ] || { look=""; return; }
    kids=""
    { read -r kids <"/proc/$p/task/$p/children"; } 2>/dev/null || :
    wake="" since=""
    { read -r wake since <"$clock/waiting/$p"; } 2>/dev/null || :
    [ "$since" = "$started" ] || wake=""
    if [ -n "$wake" ]; then  # a sleep: waits unless woken or at work on a signal
      [ "$wake" -gt "$clock_us" ] && [ -z "$kids" ] || { look=""; return; }
      [ -n "$wake_next" ] && [ "$wake_next" -le "$wake" ] || wake_next="$wake"
      look+="$p wakes at $wake; "
      continue
    fi
    [ -n "$kids" ] || { look=""; return; }  # waits on something else than a child: at work
    run=""
    { read -r run <"/proc/$p/schedstat"; } 2>/dev/null || { look=""; return; }
    look+="$p ran $run, waits on $kids; "
    todo+=($kids)
  done
}

# clock_waits: whether the copy's processes all wait (as clock_look sees
# them, twice alike: none of those waiting on a child ran in between, so
# that there was a moment when they all waited at once).
clock_waits() {
  local first
  clock_look
  [ -n "$look" ] || return 1
  first="$look"
  clock_look
  [ "$look" = "$first" ]
}

clock_drive() {
  local stop="${1:-}" left="${2:-0}" line got part="" real
  while :; do
    real_ms
    [ $((real - clock_run_start)) -le 250000 ] || fail "the script has not ended in 250 s (real time): $out"
    if IFS= read -r -t 0.01 -u "$terminal" line; then got=0; else got=$?; fi
    line="$part$line" part=""
    if [ "$got" -gt 128 ] && [ -n "$line" ]; then  # the time ran out in a line: read on
      part="$line"
      continue
    fi
    if [ "$got" -le 128 ]; then  # a line, or the end of the terminal
      [ "$got" -eq 0 ] || [ -n "$line" ] || break
      out+=$'\n'"$((clock_us / 1000)) $line"
      [ "$got" -eq 0 ] || break
      if [ -n "$stop" ] && [[ "$line" =~ $stop ]]; then left=$((left - 1)); [ "$left" -gt 0 ] || return 0; fi
      continue
    fi
    [ -z "$rc" ] || continue  # ended: read on to the terminal's end
    state_of "$job"
    if [ -z "$state" ] || [ "$state" = Z ]; then
      read -r -t 0 -u "$terminal" && continue  # what it wrote first
      rc=0; wait "$job" || rc=$?
      out+=$'\n'"$((clock_us / 1000)) korvelt-exit $rc"
      [ -z "$(leftovers)" ] || fail "left running when the script ended: $(leftovers)
$out"
      continue
    fi
    clock_waits || continue
    read -r -t 0 -u "$terminal" && continue  # lines written before their writers waited come first
    [ -z "$clock_frozen" ] || fail "the script waits instead of ending ($clock_frozen): $out"
    [ -n "$wake_next" ] || fail "the script waits, and not on the clock: $out"
    if [ -n "$clock_stall" ] && [ "$wake_next" -gt "${clock_stall% *}" ]; then
      [ "$wake_next" -ge "${clock_stall#* }" ] || wake_next="${clock_stall#* }"
      clock_stall=""
    fi
    clock_set "$wake_next"
  done
  if [ -z "$rc" ]; then rc=0; wait "$job" || rc=$?; out+=$'\n'"$((clock_us / 1000)) korvelt-exit $rc"; fi
  out+=$'\n'"$((clock_us / 1000)) korvelt-eof"
  [ -z "$(leftovers)" ] || fail "left running when the script ended: $(leftovers)
$out"
  exec {terminal}<&-
  job=""
}

korvelt_clocked() {  # korvelt_clocked ARGS...: clock_start, then clock_drive to the end
  clock_start "$@"
  clock_drive
}

time_of() {  # time_of ERE: the milliseconds of the first line of $out whose text matches
  re="$1" awk '{ t = $1; sub(/^[0-9]+ /, "") } $0 ~ ENVIRON["re"] { print t; found = 1; exit }
                END { if (!found) print "none" }' <<<"$out"
}

# expect_cadence FIRST LAST PERIOD-MS WHAT: from the first line of $out
# matching FIRST to the first after it matching LAST (EREs on the text),
# a line at least every PERIOD: the first within PERIOD of FIRST (and the
# clock's late wake-up), each later one within PERIOD of the one before.
expect_cadence() {
  local gap
  gap="$(first="$1" last="$2" period="$3" late=$((late_us / 1000)) awk '
    { t = $1; sub(/^[0-9]+ /, "") }
    !on { if ($0 ~ ENVIRON["first"]) { on = 1; prev = t; was = $0; allowed = ENVIRON["period"] + ENVIRON["late"] } next }
    { if (t - prev > allowed) { print t - prev " ms (" allowed " allowed) from \"" was "\" to \"" $0 "\""; exit }
      prev = t; was = $0; allowed = ENVIRON["period"]; if ($0 ~ ENVIRON["last"]) exit }
    END { if (!on) print "no line \"" ENVIRON["first"] "\"" }' <<<"$out")"
  [ -z "$gap" ] || fail "$4: a line at least every $3 ms promised; $gap: $out"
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

# The default cadence: CMake configuring for 25 s gets a line at once, then
# one at 10 s and one at 20 s, each saying the whole seconds since the
# start, and a line at least every 10 s from the start to the end, on a
# clock that wakes the ticker late each time (as a busy machine does: the
# lateness must not add up); once the script ends, nothing it started is
# left or holds the terminal.
case_progress_every_10_s_while_configuring() {
  fake_env=(FAKE_CONFIGURE_SECONDS=25 FAKE_UID=1000)
  korvelt_clocked test
  [ "$rc" -eq 0 ] || fail "exit $rc: $out"
  local start='^korvelt: configuring the build in build/ \(CMake.s output: build/korvelt-configure\.log\)$'
  [ "$(time_of "$start")" = 0 ] || fail "no line when the configure starts: $out"
  local ticks t said
  ticks="$(sed -n 's/^\([0-9]*\) korvelt: configuring the build in build\/ (CMake) \.\.\. \([0-9]*\) s$/\1 \2/p' <<<"$out")"
  [ "$(lines_of "$ticks")" -eq 2 ] || fail "$(lines_of "$ticks") progress lines in a 25 s configure, wanted 2 (at 10 s and 20 s): $out"
  [ "$(sed -n 's/.* //p;q' <<<"$ticks")" = 10 ] || fail "the first progress line says \"$(sed -n 's/.* //p;q' <<<"$ticks") s\", wanted \"10 s\": $out"
  while read -r t said; do
    [ $((said * 1000 - t)) -le 500 ] && [ $((t - said * 1000)) -lt 500 ] \
      || fail "a progress line at ${t} ms on the clock says \"$said s\": $out"
  done <<<"$ticks"
  expect_cadence "$start" '^korvelt-exit' 10000 "configuring"
}

# A wake-up late by more than an interval (the machine stalls 25 s from
# 30 s into a configure of 75 s, so that the line due at 30 s comes at
# 55 s) costs one line its time and no more: one line at 55 s, saying
# 55 s, then the next at 60 s, counted from the start as before, each as
# late as the clock wakes a sleeper (0.3 s) and no later; never two lines
# within one interval from the start (no line for each interval missed).
case_progress_after_a_late_wake_up() {
  fake_env=(FAKE_CONFIGURE_SECONDS=75 FAKE_UID=1000)
  clock_start test
  clock_stall="30000000 55000000"
  clock_drive
  [ "$rc" -eq 0 ] || fail "exit $rc: $out"
  [ -z "$clock_stall" ] || fail "the clock did not stall: $out"
  local ticks t said slot last_slot=-1 late_line=""
  ticks="$(sed -n 's/^\([0-9]*\) korvelt: configuring the build in build\/ (CMake) \.\.\. \([0-9]*\) s$/\1 \2/p' <<<"$out")"
  while read -r t said; do
    [ $((said * 1000 - t)) -le 500 ] && [ $((t - said * 1000)) -lt 500 ] \
      || fail "a progress line at ${t} ms on the clock says \"$said s\": $out"
    slot=$((t / 10000))
    [ "$slot" -gt "$last_slot" ] || fail "two progress lines within the interval from $((slot * 10)) s to $((slot * 10 + 10)) s: $out"
    last_slot="$slot"
    if [ "$t" -ge 30000 ] && [ "$t" -lt 60000 ]; then
      [ -z "$late_line" ] || fail "more than one progress line from 30 s to 60 s (the clock stalled from 30 s to 55 s): $out"
      late_line="$t"
      [ "$t" -eq 55000 ] || fail "the late progress line came at $t ms, wanted 55000 (when the clock stalled to): $out"
    else
      [ $((t % 10000)) -le $((late_us / 1000)) ] \
        || fail "a progress line at $t ms: a whole number of 10 s from the start, $((late_us / 1000)) ms late at most, wanted: $out"
    fi
  done <<<"$ticks"
  [ -n "$late_line" ] || fail "no progress line when the clock stalled to 55 s: $out"
  [ "$(sed -n 's/ .*//p' <<<"$ticks" | tr '\n' ' ')" = "10300 20300 55000 60300 70300 " ] \
    || fail "progress lines at $(sed -n 's/ .*//p' <<<"$ticks" | tr '\n' ' ')ms on the clock, wanted at 10.3 s, 20.3 s, 55 s, 60.3 s, 70.3 s: $out"
}

# While apt updates and installs (at an interval of 5 s), every interval
# a line that says the step or the counts and names apt's log: as root, and
# through sudo in a French locale (whose apt and dpkg would say "Paramétrage
# de" for "Setting up").  apt's stand-in stops 6 s (6.3 s on the clock) at
# each of its six points, so each line says the point reached by its time
# on the clock: while dpkg unpacks ahead of setting up, the line says both
# counts, so that it moves while either does.  Plain lines, no carriage
# return or terminal control, as CI's log needs.
case_progress_while_installing() {
  local row uid lang log want at said point
  local points=("updating the package lists" "reading package lists" "downloading, 12 of 150 packages"
                "60 of 150 packages unpacked, 0 set up" "110 of 150 packages unpacked, 37 set up"
                "150 of 150 packages unpacked, 37 set up")
  for row in "0 C" "1000 fr_FR.UTF-8"; do
    read -r uid lang <<<"$row"
    fake_env=(FAKE_MISSING="$missing" FAKE_UID="$uid" LANG="$lang" FAKE_APT_PAUSE=6 KORVELT_PROGRESS_INTERVAL=5)
    korvelt_clocked test
    [ "$rc" -eq 0 ] || fail "uid $uid, $lang: exit $rc: $out"
    ! grep -q $'[\r\033]' <<<"$out" || fail "uid $uid, $lang: a carriage return or escape on the terminal: $(cat -A <<<"$out")"
    log="$(sed -n 's/^[0-9]* korvelt: installing cmake ninja-build (apt.s output: \(.*\))$/\1/p' <<<"$out")"
    [[ "$log" == "$tmp/tmp/korvelt-apt."* ]] || fail "uid $uid, $lang: the first line names no log in $tmp/tmp: $out"
    for want in "${points[@]}"; do
      [ "$(time_of "^korvelt: installing: $want \\(apt's output: $log\\)\$")" != none ] \
        || fail "uid $uid, $lang: no \"korvelt: installing: $want (apt's output: $log)\": $out"
    done
    while read -r at said; do
      point=$((at / 6300))
      [ "$point" -lt ${#points[@]} ] && [ "$said" = "${points[point]}" ] \
        || fail "uid $uid, $lang: at $at ms on the clock \"$said\", wanted \"${points[point]:-}\" (apt at point $((point + 1))): $out"
    done < <(sed -n "s/^\([0-9]*\) korvelt: installing: \(.*\) (apt's output: .*)\$/\1 \2/p" <<<"$out")
    ! grep '^[0-9]* korvelt: installing: ' <<<"$out" | grep -vF "(apt's output: $log)" \
      || fail "uid $uid, $lang: a progress line that does not name the log"
    expect_cadence '^korvelt: installing cmake ninja-build ' '^korvelt: installed ' 5000 "uid $uid, $lang"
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
# configures, after two progress lines: the script ends, nothing comes
# after the interrupt and nothing is left running.  (The clock stands still
# from the interrupt on: a ticker left behind would still be there.)
case_interrupt_stops_the_progress() {
  local before
  fake_env=(FAKE_UID=1000 FAKE_CONFIGURE_SECONDS=100)
  clock_start test
  clock_drive '^korvelt: configuring the build in build/ \(CMake\) \.\.\. [0-9]+ s$' 2
  [ -z "$rc" ] || fail "no two progress lines in a configure of 100 s: $out"
  before="$(lines_of "$out")"
  kill -INT -- "-$job"
  clock_frozen="after Ctrl-C"
  clock_drive
  [ "$rc" -ne 0 ] || fail "the interrupted script exited 0: $out"
  ! tail -n +$((before + 1)) <<<"$out" | grep -v '^[0-9]* korvelt-e' \
    || fail "lines came after the interrupt: $out"
}

# --help (or -h, or help) shows the whole usage on the output and exits 0;
# no command, or one the script does not know, shows it on the error
# output and exits 2.  The usage reads as text, without the comment marks
# of the script's header, and ends where its last sentence does; nothing
# runs.
case_help_shows_the_whole_usage() {
  local stream want_rc args shown other text want
  while read -r stream want_rc args; do
    : >"$calls"
    set +e
    (cd "$tmp" && env -i PATH="$tmp/bin:$tmp/tools" HOME="$tmp" TMPDIR="$tmp/tmp" FAKE_CALLS="$calls" \
       bash "$tmp/src/scripts/korvelt" $args >"$tmp/stdout" 2>"$tmp/stderr")
    rc=$?
    set -e
    [ "$rc" -eq "$want_rc" ] || fail "korvelt $args: exit $rc, wanted $want_rc"
    if [ "$stream" = out ]; then shown="$tmp/stdout" other="$tmp/stderr"; else shown="$tmp/stderr" other="$tmp/stdout"; fi
    [ ! -s "$other" ] || fail "korvelt $args: the usage goes to std$stream, but std${other##*std} has: $(cat "$other")"
    ! grep -n '^ *#' "$shown" || fail "korvelt $args: comment marks in the usage: $(cat "$shown")"
    text="$(tr -s ' \n' '  ' <"$shown")"
    for want in "Korvelt build helper." "scripts/korvelt [-j N] run " "scripts/korvelt [-j N] test " \
                "scripts/korvelt [-j N] sanitize address " "scripts/korvelt [-j N] sanitize thread " \
                "While apt runs, and while CMake configures a tree, a line every 10 seconds says what is going on (KORVELT_PROGRESS_INTERVAL=S: every S seconds instead)."; do
      [[ "$text" == *"$want"* ]] || fail "korvelt $args: the usage lacks \"$want\": $(cat "$shown")"
    done
    [[ "$text" == *"instead). " ]] || fail "korvelt $args: the usage does not end with its last sentence: $(cat "$shown")"
    [ ! -s "$calls" ] || fail "korvelt $args: ran $(cat "$calls")"
  done <<'EOF'
out 0 --help
out 0 -h
out 0 help
err 2 frobnicate
err 2
EOF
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

# sanitize-behind builds the trees named, one after the other, in the
# order named, each configured and built at idle CPU priority (as the
# builds themselves see it) with its output in the tree's
# korvelt-behind.log, and says on the terminal when each starts and ends;
# a tree whose build fails is said so (and left for its sanitize stage to
# build again), the next is built all the same, and the command then fails.
case_build_behind_builds_each_tree_at_idle_priority() {
  local fail_in want_rc
  for fail_in in "" build-asan; do
    fake_env=(FAKE_UID=1000 FAKE_BUILD_FAIL="$fail_in")
    : >"$calls"; : >"$calls.policy"
    korvelt sanitize-behind address thread
    want_rc=0; [ -z "$fail_in" ] || want_rc=1
    [ "$rc" -eq "$want_rc" ] || fail "sanitize-behind (failing in \"$fail_in\") exited $rc, wanted $want_rc: $out"
    local order
    order="$(awk '$2 == "-S" { print "-S", $5 } $2 == "--build" { print "--build", $3 }' "$calls" | sed "s#$tmp/src/##")"
    [ "$order" = "-S build-asan
--build build-asan
-S build-tsan
--build build-tsan" ] || fail "the trees were configured and built in this order:
$order
$(cat "$calls")"
    ! grep -v ': SCHED_IDLE$' "$calls.policy" || fail "a configure or build of the trees behind ran above idle priority"
    local tree
    for tree in build-asan build-tsan; do
      grep -q "^korvelt: building $tree/ behind, at idle CPU priority (its output: $tree/korvelt-behind.log)$" <<<"$out" \
        || fail "no line when $tree/ starts: $out"
      grep -q "^korvelt: configuring the build in $tree/" "$tmp/src/$tree/korvelt-behind.log" \
        || fail "the configure's lines are not in $tree/korvelt-behind.log: $(cat "$tmp/src/$tree/korvelt-behind.log")"
    done
    ! grep -q "configuring the build" <<<"$out" || fail "the builds' own lines reached the terminal: $out"
    if [ -z "$fail_in" ]; then
      [ "$(grep -c '^korvelt: built build-[at]san/ behind in [0-9]* s$' <<<"$out")" -eq 2 ] \
        || fail "not both trees said built: $out"
    else
      grep -q '^korvelt: the build behind in build-asan/ failed; `.*sanitize address` builds it again and shows why (its output: build-asan/korvelt-behind.log)$' <<<"$out" \
        || fail "the failed build is not said so: $out"
      grep -q "FAILED: " "$tmp/src/build-asan/korvelt-behind.log" || fail "the failure is not in the log"
      grep -q '^korvelt: built build-tsan/ behind in [0-9]* s$' <<<"$out" || fail "the next tree was not built: $out"
    fi
    rm -rf "$tmp/src/build-asan" "$tmp/src/build-tsan"
  done
}

# The sanitizer trees build with Clang 14 (its C and C++ compilers, and
# the packages that hold them and its sanitizer runtimes, which `install`,
# `sanitize` and `sanitize-behind` install); build/ stays on the system's
# compiler, GCC (no compiler named, no Clang installed for `test`).  A tree
# configured before with GCC is configured afresh (CMake keeps a tree's
# compiler): the configure finds no cache there, and the tree keeps what
# is not CMake's (its lock, logs, Ninja's record); one already on Clang
# keeps its cache.
case_sanitizer_trees_build_with_clang() {
  local clang_options="-DCMAKE_CXX_COMPILER=clang++-14
-DCMAKE_C_COMPILER=clang-14" command tree kind options
  for command in "sanitize address" "sanitize thread" "sanitize-behind address thread"; do
    : >"$calls"
    fake_env=(FAKE_UID=0 FAKE_MISSING="clang-14 libclang-rt-14-dev")
    korvelt $command
    [ "$rc" -eq 0 ] || fail "$command exited $rc: $out"
    grep -q "^apt-get .* install -y --no-install-recommends clang-14 libclang-rt-14-dev$" "$calls" \
      || fail "$command did not install Clang and its sanitizer runtimes: $(grep '^apt-get' "$calls")"
    for kind in ${command#* }; do
      tree="$(case "$kind" in address) echo build-asan ;; thread) echo build-tsan ;; esac)"
      options="$(configure_options_of "$tree")"
      [ "$(grep -- '_COMPILER=' <<<"$options")" = "$clang_options" ] \
        || fail "$command configures $tree/ with the compilers
$(grep -- '_COMPILER=' <<<"$options")
wanted
$clang_options"
    done
  done
  : >"$calls"
  fake_env=(FAKE_UID=0 FAKE_MISSING="clang-14 libclang-rt-14-dev")
  korvelt install
  grep -q "^apt-get .* install -y --no-install-recommends clang-14 libclang-rt-14-dev$" "$calls" \
    || fail "install did not install Clang and its sanitizer runtimes: $(grep '^apt-get' "$calls")"
  : >"$calls"
  korvelt test
  [ "$rc" -eq 0 ] || fail "test exited $rc: $out"
  ! grep -q "^apt-get .* install .*clang" "$calls" || fail "test installed Clang: $(grep '^apt-get' "$calls")"
  ! configure_options_of build | grep -q -- '_COMPILER=' || fail "build/ is configured with a compiler named: $(configure_options_of build)"

  # A tree of GCC's, then one of Clang's.
  local cached want_seen
  fake_env=(FAKE_UID=0)
  for cached in /usr/bin/c++ /usr/bin/clang++-14; do
    rm -rf "$tmp/src/build-asan"
    mkdir -p "$tmp/src/build-asan/CMakeFiles/3.25.1"
    echo "CMAKE_CXX_COMPILER:FILEPATH=$cached" >"$tmp/src/build-asan/CMakeCache.txt"
    : >"$tmp/src/build-asan/CMakeFiles/3.25.1/CMakeCXXCompiler.cmake"
    echo "# ninja log v5" >"$tmp/src/build-asan/.ninja_log"
    echo "[336/336] Linking CXX executable tests/kvtest_app" >"$tmp/src/build-asan/korvelt-behind.log"
    : >"$calls"; : >"$calls.cache"
    korvelt sanitize address
    [ "$rc" -eq 0 ] || fail "sanitize address on a tree of $cached exited $rc: $out"
    want_seen="$cached"
    if [ "$cached" = /usr/bin/c++ ]; then
      want_seen=""
      grep -q "^korvelt: build-asan/ was configured with /usr/bin/c++: configuring it afresh with clang++-14$" <<<"$out" \
        || fail "the fresh configure is not said: $out"
      [ ! -e "$tmp/src/build-asan/CMakeFiles/3.25.1/CMakeCXXCompiler.cmake" ] || fail "GCC's compiler files kept in build-asan/"
    else
      ! grep -q "afresh" <<<"$out" || fail "a tree of Clang's configured afresh: $out"
      [ -e "$tmp/src/build-asan/CMakeFiles/3.25.1/CMakeCXXCompiler.cmake" ] || fail "Clang's compiler files removed from build-asan/"
    fi
    [ "$(cat "$calls.cache")" = "$tmp/src/build-asan: $want_seen" ] \
      || fail "on a tree of $cached, the configure found the cache of \"$(cat "$calls.cache")\", wanted \"$want_seen\""
    local kept
    for kept in .ninja_log korvelt-behind.log korvelt.lock; do
      [ -e "$tmp/src/build-asan/$kept" ] || fail "build-asan/$kept removed on a tree of $cached"
    done
    grep -q "^cmake --build $tmp/src/build-asan " "$calls" || fail "build-asan/ not built on a tree of $cached: $(cat "$calls")"
  done
}

# A sanitize stage whose tree is being built behind waits for that build:
# it says so at once, then every 10 s how far that build is (its newest
# step), configures and builds nothing meanwhile, and builds what is left
# once the build behind ends.
case_sanitize_waits_for_the_build_behind() {
  fake_env=(FAKE_UID=1000)
  : >"$calls"
  mkdir -p "$tmp/src/build-asan"
  # The build behind: a process that holds the tree's lock until told to
  # let it go (a line on its fifo).
  local tries=0 real_flock
  real_flock="$(command -v flock)"
  mkfifo "$tmp/let-go"
  setsid "$real_flock" "$tmp/src/build-asan/korvelt.lock" -c "read -r _ <'$tmp/let-go'" &
  holder=$!
  while "$real_flock" -n "$tmp/src/build-asan/korvelt.lock" true; do
    tries=$((tries + 1))
    [ "$tries" -lt 1000 ] || fail "the test could not take the tree's lock"
    sleep_a_little
  done
  printf '%s\n' "[56/336] Building CXX object a.o" "[57/336] Building CXX object b.o" >"$tmp/src/build-asan/korvelt-behind.log"
  clock_start sanitize address
  clock_drive '^korvelt: waiting for the build behind in build-asan/, at step \[57/336\] \.\.\. 10 s$' 1
  [ -z "$rc" ] || fail "no line on the build behind's progress after 10 s: $out"
  [ "$(time_of '^korvelt: waiting for the build behind in build-asan/ \(its output: build-asan/korvelt-behind\.log\)$')" = 0 ] \
    || fail "the wait was not said at once: $out"
  echo "[58/336] Building CXX object c.o" >>"$tmp/src/build-asan/korvelt-behind.log"
  clock_drive '^korvelt: waiting for the build behind in build-asan/, at step \[58/336\] \.\.\. 20 s$' 1
  [ -z "$rc" ] || fail "no line on the build behind's progress after 20 s: $out"
  ! grep -q "^cmake .*build-asan" "$calls" || fail "build-asan/ configured or built while the build behind held it: $(cat "$calls")"
  echo >"$tmp/let-go"
  wait "$holder" || fail "the holder of the lock did not hold it"
  holder=""
  clock_drive
  [ "$rc" -eq 0 ] || fail "exit $rc: $out"
  local ended configured
  ended="$(time_of '^korvelt: the build behind in build-asan/ has ended$')"
  configured="$(time_of '^korvelt: configuring the build in build-asan/')"
  [ "$ended" != none ] && [ "$configured" != none ] && [ "$ended" -le "$configured" ] \
    || fail "the end of the wait ($ended ms) and the configure ($configured ms) are not in that order: $out"
  grep -q "^cmake --build $tmp/src/build-asan " "$calls" || fail "build-asan/ not built after the wait: $(cat "$calls")"
  grep -q "^ctest " "$calls" || fail "no tests run after the wait: $(cat "$calls")"
}

# Both sanitizer stages in one command: the address tree's cases are listed
# first, alone (a listing writes the lists of programs built since the last
# one: two at once would list every case twice); then the address stage's
# sound-server tests start and are still running when the rest of the
# address stage has ended and the thread stage starts; the rest of both
# stages runs at nice 10, below them; their output comes once they end,
# under its heading, and a failure of either part fails the command once
# both stages have run.
case_sanitize_address_and_thread_runs_the_sound_tests_beside() {
  local sound_rc rest_rc thread_rc want_rc order said shown
  while read -r sound_rc rest_rc thread_rc want_rc; do
    fake_env=(FAKE_UID=1000 FAKE_NEVER="$clock/never" FAKE_CTEST_SOUND_RC="$sound_rc" FAKE_CTEST_REST_RC="$rest_rc"
              FAKE_CTEST_THREAD_RC="$thread_rc")
    : >"$calls"
    : >"$calls.ctest"
    : >"$calls.nice"
    korvelt sanitize address thread
    if [ "$want_rc" = 0 ]; then
      [ "$rc" -eq 0 ] || fail "sound-server tests $sound_rc, the rest $rest_rc: exit $rc, wanted 0: $out"
    else
      [ "$rc" -ne 0 ] || fail "sound-server tests $sound_rc, the rest $rest_rc: exit 0, wanted a failure: $out"
    fi
    order="$(sed -E "s#^(end )?$tmp/src/#\1#; s# -j [0-9]+ --output-on-failure --timeout 600##" "$calls.ctest")"
    local sound_at rest_end tsan_at sound_end
    sound_at="$(grep -nx "build-asan: -L sound-server" <<<"$order" | cut -d: -f1)"
    sound_end="$(grep -nx "end build-asan: -L sound-server" <<<"$order" | cut -d: -f1)"
    rest_end="$(grep -nx "end build-asan: -LE sound-server" <<<"$order" | cut -d: -f1)"
    tsan_at="$(grep -nx "build-tsan: -L platform|data|components|devices|app -LE sound-server" <<<"$order" | cut -d: -f1)"
    [ "$(sed -n '1,2p' <<<"$order" | tr '\n' ',')" = "build-asan: -N,end build-asan: -N," ] \
      || fail "sound-server tests $sound_rc, the rest $rest_rc: the address tree's cases were not listed alone first: $(tr '\n' ',' <<<"$order")"
    [ "$(wc -l <<<"$order")" -eq 8 ] && [ -n "$sound_at" ] && [ -n "$sound_end" ] && [ -n "$rest_end" ] && [ -n "$tsan_at" ] \
      && [ "$sound_at" -lt "$tsan_at" ] && [ "$rest_end" -lt "$tsan_at" ] && [ "$tsan_at" -lt "$sound_end" ] \
      || fail "sound-server tests $sound_rc, the rest $rest_rc: the test runs started and ended as: $(tr '\n' ',' <<<"$order")"
    # The thread stage's tree is configured and built once the address
    # stage's tests run (it may still be building behind meanwhile).
    local asan_conf rest_at tsan_conf
    asan_conf="$(grep -n '^cmake -S .* -B [^ ]*/build-asan ' "$calls" | head -n 1 | cut -d: -f1)"
    rest_at="$(grep -n '^ctest .* -LE sound-server$' "$calls" | head -n 1 | cut -d: -f1)"
    tsan_conf="$(grep -n '^cmake -S .* -B [^ ]*/build-tsan ' "$calls" | head -n 1 | cut -d: -f1)"
    [ -n "$asan_conf" ] && [ -n "$rest_at" ] && [ -n "$tsan_conf" ] && [ "$asan_conf" -lt "$rest_at" ] \
      && [ "$rest_at" -lt "$tsan_conf" ] \
      || fail "sound-server tests $sound_rc, the rest $rest_rc: the trees were configured and the tests run as: $(cat "$calls")"
    # The sound-server tests at the command's own priority, the rest of
    # both stages ten nice steps below.
    local nice_sound nice_rest nice_tsan
    nice_sound="$(sed -n 's#^.*/build-asan: .* -L sound-server: \([0-9-]*\)$#\1#p' "$calls.nice")"
    nice_rest="$(sed -n 's#^.*/build-asan: .* -LE sound-server: \([0-9-]*\)$#\1#p' "$calls.nice")"
    nice_tsan="$(sed -n 's#^.*/build-tsan: .*: \([0-9-]*\)$#\1#p' "$calls.nice")"
    [ -n "$nice_sound" ] && [ "$nice_rest" = "$((nice_sound + 10 > 19 ? 19 : nice_sound + 10))" ] \
      && [ "$nice_tsan" = "$nice_rest" ] \
      || fail "the test runs' nice values: $(cat "$calls.nice")"
    said="$(grep -n "^korvelt: the address stage's sound-server tests (build-asan/korvelt-sound-server.log):$" <<<"$out" | cut -d: -f1)"
    shown="$(grep -n "^sound-server tests: saw the thread stage start$" <<<"$out" | cut -d: -f1)"
    [ -n "$said" ] && [ -n "$shown" ] && [ "$said" -lt "$shown" ] \
      || fail "the sound-server tests' output is not shown under its heading, or they ended before the thread stage started: $out"
    # The command ends by naming each failed test, under its run's words,
    # with the line where it failed: after the sound-server tests' output,
    # which is long.
    local tail want_tail="" run title first
    tail="$(sed -n '/^korvelt: .* failed (their output: /,$p' <<<"$out")"
    first="$(grep -n '^korvelt: .* failed (their output: ' <<<"$out" | head -n 1 | cut -d: -f1 || true)"
    [ -z "$first" ] || [ "$first" -gt "$shown" ] \
      || fail "sound-server tests $sound_rc, the rest $rest_rc, the thread stage $thread_rc: failures named before the sound-server tests' output: $out"
    for run in Rest Thread Sound; do
      case "$run" in
        Rest) [ "$rest_rc" = 0 ] && continue
              title="the address stage's other tests failed (their output: build-asan/korvelt-other-tests.log):" ;;
        Thread) [ "$thread_rc" = 0 ] && continue
                title="the thread stage's tests failed (their output: build-tsan/korvelt-thread-stage.log):" ;;
        Sound) [ "$sound_rc" = 0 ] && continue
               title="the address stage's sound-server tests failed (their output: build-asan/korvelt-sound-server.log):" ;;
      esac
      want_tail+="korvelt: $title"$'\n'
      want_tail+="$(printf '\t%4d - %s (Failed)                     %s' 7 "$run.Fails" "$run")"$'\n'
      want_tail+="  /src/tests/fails.cpp:12: Failure"$'\n'
      want_tail+="  Expected: the $run run to pass"$'\n'
    done
    [ "$tail" = "${want_tail%$'\n'}" ] \
      || fail "sound-server tests $sound_rc, the rest $rest_rc, the thread stage $thread_rc: the command ended with: $tail"
  done <<'EOF'
0 0 0 0
1 0 0 1
0 8 0 1
0 0 1 1
1 1 1 1
EOF
}

# .ci/run: the packages first, then the build behind beside the stages,
# which run in order; when a stage fails, CI fails and the build behind
# (and whatever it started) ends with it.
case_ci_runs_the_stages_and_ends_the_build_behind() {
  local ci_run="$here/../../.ci/run" fail_at want marker="kvtest-ci-behind-$$"
  mkdir -p "$tmp/ci/.ci" "$tmp/ci/scripts"
  cp "$ci_run" "$tmp/ci/.ci/run"
  # A stand-in for the build helper: the build behind starts a child that
  # runs until it is ended, and notes its start; a stage waits for that
  # start (so that it is under way) and fails when named in FAIL_AT.
  cat >"$tmp/ci/scripts/korvelt" <<EOF
#!$(command -v bash)
calls=$(printf %q "$tmp/ci/calls")
marker=$marker
EOF
  cat >>"$tmp/ci/scripts/korvelt" <<'EOF'
echo "$*" >>"$calls"
case "$1" in
  sanitize-behind)
    bash -c "exec -a $marker-child sleep 300" &
    echo started >>"$calls.behind"
    wait
    exit 0 ;;
  install) exit 0 ;;
esac
until [ -s "$calls.behind" ]; do sleep 0.05; done
[ "$*" != "${FAIL_AT:-}" ]
EOF
  chmod +x "$tmp/ci/scripts/korvelt"
  while IFS='|' read -r fail_at want; do
    rm -f "$tmp/ci/calls" "$tmp/ci/calls.behind"
    set +e
    FAIL_AT="$fail_at" timeout 60 bash "$tmp/ci/.ci/run" >"$tmp/ci/out" 2>&1
    rc=$?
    set -e
    if [ "$fail_at" = none ]; then
      [ "$rc" -eq 0 ] || fail "CI exited $rc with every stage passing: $(cat "$tmp/ci/out")"
    else
      [ "$rc" -ne 0 ] && [ "$rc" -ne 124 ] || fail "CI exited $rc with \"$fail_at\" failing: $(cat "$tmp/ci/out")"
    fi
    [ "$(grep -v '^sanitize-behind' "$tmp/ci/calls" | tr '\n' ',')" = "$want" ] \
      || fail "with \"$fail_at\" failing CI ran: $(tr '\n' ',' <"$tmp/ci/calls"), wanted $want"
    [ "$(head -n 1 "$tmp/ci/calls")" = install ] || fail "the packages were not installed first: $(cat "$tmp/ci/calls")"
    grep -qx "sanitize-behind address thread" "$tmp/ci/calls" || fail "no build behind: $(cat "$tmp/ci/calls")"
    sleep 0.5
    [ -z "$(grep -lsa "[${marker:0:1}]${marker:1}" /proc/[0-9]*/cmdline || true)" ] \
      || fail "with \"$fail_at\" failing, the build behind was left running after CI ended"
  done <<'EOF'
test|install,test,
sanitize address thread|install,test,sanitize address thread,
none|install,test,sanitize address thread,
EOF
}

declare -F "case_$case_name" >/dev/null || fail "no case $case_name"
"case_$case_name"
echo "ok: $case_name"
