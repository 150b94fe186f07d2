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
# removes PIDFILE.
stop_pid() {  # stop_pid PIDFILE
  [ -f "$1" ] || return 0
  pid=$(cat "$1")
  if [ -n "$pid" ] && alive "$pid"; then
    kill "$pid" 2>/dev/null
    i=0
    while alive "$pid" && [ $i -lt 50 ]; do
      sleep 0.1
      i=$((i + 1))
    done
    kill -9 "$pid" 2>/dev/null
  fi
  rm -f "$1"
}
