# Shared by the sound-server fixtures (sourced): their arguments and how
# they end the daemons they started.
#
# Sets cmd and dir from the arguments "start|stop DIR", or exits with usage.
cmd=${1:-}
dir=${2:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi

# Whether process PID runs (an ended process that its new parent has not
# reaped yet does not).
alive() {  # alive PID
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
  [ -n "$state" ] && [ "$state" != Z ]
}

# Ends the process whose id PIDFILE holds: SIGTERM, up to 5 s, then SIGKILL;
# removes PIDFILE.  Then ends its keeper (see keep) the same way.
stop_pid() {  # stop_pid PIDFILE
  for f in "$1" "$1.keeper"; do
    [ -f "$f" ] || continue
    pid=$(cat "$f")
    if [ -n "$pid" ] && alive "$pid"; then
      kill "$pid" 2>/dev/null
      i=0
      while alive "$pid" && [ $i -lt 50 ]; do
        sleep 0.1
        i=$((i + 1))
      done
      alive "$pid" && kill -9 "$pid" 2>/dev/null
    fi
    rm -f "$f"
  done
}

# The daemons live no longer than their owner: KV_SERVER_OWNER (a process
# id) when set, else the process that ran this script (CTest for the
# fixtures), past the shells that system() puts between (sh -c).  Each
# daemon runs in the foreground as the child of a keeper of its own, with
# SIGKILL as its parent-death signal: the keeper ends when the owner ends
# (it looks every 0.2 s) or when its daemon does, and a daemon whose keeper
# ended, however, ends with it.  Nothing of theirs outlives a test or a
# CTest run ended by SIGKILL.
find_owner() {  # sets owner and owner_start (its start time)
  owner=${KV_SERVER_OWNER:-}
  if [ -z "$owner" ]; then
    owner=$PPID
    while [ "$owner" -gt 1 ]; do
      case "$(tr '\0' ' ' < "/proc/$owner/cmdline" 2>/dev/null)" in
        "sh -c "*|"/bin/sh -c "*) owner=$(sed 's/.*) //' "/proc/$owner/stat" | cut -d' ' -f2) ;;
        *) break ;;
      esac
    done
  fi
  owner_start=$(sed 's/.*) //' "/proc/$owner/stat" 2>/dev/null | cut -d' ' -f20)
  if [ -z "$owner_start" ] || ! owner_lives; then
    echo "$0: the owner $owner of the daemons does not run" >&2
    exit 1
  fi
}

# Whether the owner still runs (the same process: its start time; not ended).
# Shell built-ins only: the keepers ask it every 0.2 s.
owner_lives() {
  line=
  { read -r line < "/proc/$owner/stat"; } 2>/dev/null || [ -n "$line" ] || return 1
  set -- ${line##*) }
  [ "$1" != Z ] && [ -n "$owner_start" ] && [ "${20:-}" = "$owner_start" ]
}

# Starts COMMAND as a daemon in the foreground (input from /dev/null, output
# to LOG) under a keeper (above); its process id in PIDFILE, its keeper's in
# PIDFILE.keeper.  Needs owner and owner_start (find_owner).
keep() {  # keep PIDFILE LOG COMMAND...
  pidfile=$1
  log=$2
  shift 2
  rm -f "$pidfile" "$pidfile.keeper"
  (
    setpriv --pdeathsig KILL "$@" </dev/null >"$log" 2>&1 &
    child=$!
    echo "$child" > "$pidfile"
    while owner_lives && kill -0 "$child" 2>/dev/null; do
      sleep 0.2
    done
  ) </dev/null >/dev/null 2>&1 &
  echo $! > "$pidfile.keeper"
  i=0
  until [ -s "$pidfile" ]; do
    if ! alive "$(cat "$pidfile.keeper")" || [ $i -ge 200 ]; then
      echo "$0: the keeper of $pidfile did not start its daemon" >&2
      return 1
    fi
    sleep 0.05
    i=$((i + 1))
  done
}
