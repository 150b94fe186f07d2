#!/bin/sh
# The cases of a gtest suite run in one process; each case's CTest test
# then reports that case's own result from the run's output.  Used by the
# trees configured with KV_TEST_SUITE_RUNS (cmake/KvLayer.cmake), where a
# process's start and end (the sanitizers' set-up, the leak check at exit)
# cost more than most cases.
#
#   suite_run.sh suite LOGDIR KEY NAME PROGRAM
#     runs every case of the suite KEY (KEY.* and KEY/<n>.*, the instances
#     of a typed suite) in one process of PROGRAM, its output kept in
#     LOGDIR/NAME.log and shown.  It passes when the process ran to its end
#     and told each case's end, whatever the cases' results (those are the
#     cases' own tests'); it fails when the process did not (a crash, a
#     sanitizer's report, a leak found at exit, a case that ran longer than
#     a case may: see watch_cases), and its cases' tests are then not run.
#   suite_run.sh case LOGDIR PROGRAM --gtest_filter=SUITE.CASE [ARGS...]
#     the case's own test (as CTest's emulator of the program): prints the
#     case's lines of the suite's run and passes when it passed or was
#     skipped there.  The suite's run is named in the log's first line.
#   suite_run.sh case LOGDIR PROGRAM ARGS...
#     anything else (the listing of the cases) runs the program itself.
set -u

# How long one case may run: a case's own time-out where each case runs
# in a process of its own (cmake/KvLayer.cmake).
case_limit="${KV_SUITE_RUN_CASE_LIMIT:-300}"

# watch_cases PID LOG: ends the process PID once one of its cases has run
# for case_limit seconds (its output in LOG tells when each began), with
# every thread's stack added to LOG first where gdb is installed.  A suite
# run's own time-out is its cases' added up: without this, a case that
# hangs would hold the run that long.  It looks every 10 s (three processes
# each time, beside the tests), so a case is ended within 20 s past the
# limit.
watch_cases() {
  runs=-1
  since=0
  nap=""
  # Ended with the run: its nap with it.
  trap '[ -z "$nap" ] || kill "$nap" 2>/dev/null; exit 0' TERM
  while kill -0 "$1" 2>/dev/null; do
    now="$(date +%s)"
    n="$(grep -c '^\[ RUN      \] ' "$2")"
    if [ "$n" != "$runs" ]; then
      runs="$n"
      since="$now"
    elif [ $((now - since)) -ge "$case_limit" ]; then
      echo "suite_run: a case has run for $case_limit s, a case's time-out: its process is ended" >>"$2"
      if command -v gdb >/dev/null 2>&1; then
        gdb -p "$1" -batch -ex "thread apply all bt" >>"$2" 2>&1 </dev/null
      fi
      kill -KILL "$1" 2>/dev/null
      return
    fi
    sleep 10 &
    nap=$!
    wait "$nap"
    nap=""
  done
}

case "${1:-}" in
  suite)
    [ $# -eq 5 ] || { echo "usage: $0 suite LOGDIR KEY NAME PROGRAM" >&2; exit 2; }
    logdir="$2"; key="$3"; name="$4"; program="$5"
    log="$logdir/$name.log"
    mkdir -p "$logdir" || exit 1
    rm -f "$log"
    echo "the cases of $key, run in one process: $program --gtest_filter=$key.*:$key/*.*" >"$log.part"
    "$program" "--gtest_filter=$key.*:$key/*.*" >>"$log.part" 2>&1 &
    pid=$!
    # Away from the run's output: CTest reads it to its end, and would wait
    # for whatever the watcher left holding it.
    watch_cases "$pid" "$log.part" >/dev/null 2>&1 </dev/null &
    watcher=$!
    wait "$pid"
    status=$?
    kill "$watcher" 2>/dev/null
    wait "$watcher" 2>/dev/null
    echo "the process ended with status $status" >>"$log.part"
    mv "$log.part" "$log"
    cat "$log"
    # gtest ends with status 1 when a case failed: each case's test tells
    # its own.  Any other status, a case begun and never ended, or no
    # summary line: the process did not run to its end.
    unended="$(awk '
      /^\[ RUN      \] / { open = substr($0, 14); next }
      open != "" && (index($0, "[       OK ] " open " (") == 1 || index($0, "[  SKIPPED ] " open " (") == 1 ||
                     index($0, "[  FAILED  ] " open " (") == 1 || index($0, "[  FAILED  ] " open ", ") == 1) { open = "" }
      END { print open }' "$log")"
    if [ "$status" != 0 ] && [ "$status" != 1 ]; then
      echo "suite_run: the process of $key ended with status $status (above): its cases' tests are not run" >&2
      exit 1
    fi
    if [ -n "$unended" ]; then
      echo "suite_run: $unended began and never ended (above): the cases' tests of $key are not run" >&2
      exit 1
    fi
    if ! grep -q '^\[==========\] [0-9]* tests\{0,1\} from [0-9]* test suites\{0,1\} ran\.' "$log"; then
      echo "suite_run: the process of $key ended before gtest's summary (above): its cases' tests are not run" >&2
      exit 1
    fi
    if [ "$status" = 1 ] && ! grep -q '^\[  FAILED  \] ' "$log"; then
      echo "suite_run: the process of $key ended with status 1 and no case failed (above): its cases' tests are not run" >&2
      exit 1
    fi
    exit 0
    ;;
  case)
    [ $# -ge 3 ] || { echo "usage: $0 case LOGDIR PROGRAM ARGS..." >&2; exit 2; }
    logdir="$2"; program="$3"; shift 3
    case "${1:-}" in
      --gtest_filter=*) ;;
      *) exec "$program" "$@" ;;
    esac
    test="${1#--gtest_filter=}"
    suite="${test%%.*}"
    # The suite's key: a typed suite's instance (KEY/<n>) belongs to KEY.
    # (Shell words only: this runs once a case.)
    key="$suite"
    case "$suite" in
      */*) case "${suite##*/}" in *[!0-9]*) ;; *) key="${suite%/*}" ;; esac ;;
    esac
    file="$key"
    while :; do
      case "$file" in */*) file="${file%%/*}~${file#*/}" ;; *) break ;; esac
    done
    log="$logdir/${program##*/}.$file.log"
    if [ ! -f "$log" ]; then
      echo "suite_run: no run of the suite $key (its log $log is missing)" >&2
      exit 1
    fi
    awk -v t="$test" '
      NR == 1 { print }
      $0 == "[ RUN      ] " t { on = 1 }
      on { print }
      on && (index($0, "[       OK ] " t " (") == 1 || index($0, "[  SKIPPED ] " t " (") == 1) { result = "passed"; exit }
      on && (index($0, "[  FAILED  ] " t " (") == 1 || index($0, "[  FAILED  ] " t ", ") == 1) { result = "failed"; exit }
      END {
        if (!on) { print "suite_run: " t " did not run in its suite'\''s run"; exit 1 }
        if (result == "") { print "suite_run: " t " began in its suite'\''s run and never ended"; exit 1 }
        exit result == "passed" ? 0 : 1
      }' "$log"
    ;;
  *)
    echo "usage: $0 suite LOGDIR KEY NAME PROGRAM | case LOGDIR PROGRAM ARGS..." >&2
    exit 2
    ;;
esac
