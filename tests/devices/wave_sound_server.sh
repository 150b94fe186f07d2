#!/bin/sh
# A private PulseAudio daemon for the sound-server tests.
#
#   wave_sound_server.sh start DIR   starts it in DIR (runtime, home, log),
#                                    with a null sink "loop" (48000 Hz, no
#                                    rewinds) as default sink and its monitor
#                                    as default source; clients reach it with
#                                    PULSE_SERVER=unix:DIR/native, and the
#                                    tests' clients take DIR/tests-home (made
#                                    empty here) for their home
#   wave_sound_server.sh stop DIR    stops it by its process id, removes DIR
#
# The daemon ends, at the latest, when the process that started it ends
# (KV_SERVER_OWNER, else the script's caller: see wave_server_common.sh).
#
# Works for an ordinary user and for root in a container (user mode, no
# system bus, no autospawn, no idle exit).  Sound goes through the socket,
# not shared memory, unless KV_WAVE_PULSE_DISABLE_SHM=no.
set -u
. "$(dirname "$0")/wave_server_common.sh"

export HOME="$dir/home"
export XDG_RUNTIME_DIR="$dir/xdg"
export XDG_CONFIG_HOME="$dir/config"
export PULSE_RUNTIME_PATH="$dir/runtime"
export PULSE_STATE_PATH="$dir/state"
export PULSE_SERVER="unix:$dir/native"
unset DBUS_SESSION_BUS_ADDRESS

stop_daemon() { stop_pid "$dir/pid"; }

case "$cmd" in
start)
  if ! command -v pulseaudio >/dev/null 2>&1; then
    echo "sound server fixture: pulseaudio is not installed (package pulseaudio)" >&2
    exit 1
  fi
  if ! command -v pactl >/dev/null 2>&1; then
    echo "sound server fixture: pactl is not installed (package pulseaudio-utils)" >&2
    exit 1
  fi
  if ! command -v setpriv >/dev/null 2>&1; then
    echo "sound server fixture: setpriv is not installed (package util-linux)" >&2
    exit 1
  fi
  stop_daemon
  rm -rf "$dir"
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$PULSE_RUNTIME_PATH" "$PULSE_STATE_PATH" \
           "$dir/tests-home/.config" || exit 1
  chmod 700 "$dir" "$XDG_RUNTIME_DIR" "$PULSE_RUNTIME_PATH"
  cat > "$dir/default.pa" <<EOF
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
load-module module-null-sink sink_name=loop rate=48000 norewinds=1 sink_properties='device.description="Korvelt loop"'
load-module module-always-sink
EOF
  # The null sink keeps no device's time: after a long SIGSTOP it renders
  # everything due meanwhile on its real-time thread at once, which the
  # daemon's own limit on real-time CPU without a pause (200 ms) ends with
  # SIGKILL on a loaded machine.  A sink with a device skips what it missed,
  # so the test daemon runs without that limit (PULSE_CONFIG: its own
  # daemon.conf, otherwise the built-in defaults).
  echo "rlimit-rttime = -1" > "$dir/daemon.conf"
  # Started in the foreground, under a keeper, so that its process id is
  # known whatever the daemon thinks of running as root, and so that it ends
  # with the test or the CTest run that started it, however they end.
  find_owner
  keep "$dir/pid" /dev/null env PULSE_CONFIG="$dir/daemon.conf" pulseaudio -n -F "$dir/default.pa" --daemonize=no \
    --exit-idle-time=-1 --system=no --disallow-exit=no --use-pid-file=no --disable-shm=${KV_WAVE_PULSE_DISABLE_SHM:-yes} \
    --realtime=yes --high-priority=yes --log-target="file:$dir/pulseaudio.log" \
    --log-level=${KV_WAVE_PULSE_LOG_LEVEL:-info} || { stop_daemon; exit 1; }
  i=0
  until pactl info >/dev/null 2>&1; do
    if ! alive "$(cat "$dir/pid")" || [ $i -ge 100 ]; then
      echo "sound server fixture: the PulseAudio daemon did not start; its log:" >&2
      cat "$dir/pulseaudio.log" >&2 2>/dev/null
      stop_daemon
      exit 1
    fi
    sleep 0.1
    i=$((i + 1))
  done
  if ! pactl set-default-sink loop || ! pactl set-default-source loop.monitor; then
    echo "sound server fixture: the null sink \"loop\" is missing; the daemon's log:" >&2
    cat "$dir/pulseaudio.log" >&2 2>/dev/null
    stop_daemon
    exit 1
  fi
  echo "sound server fixture: PulseAudio $(pulseaudio --version | cut -d' ' -f2) on $PULSE_SERVER, pid $(cat "$dir/pid")"
  pactl info | grep -E "Default S(ink|ource)"
  exit 0
  ;;
stop)
  # A daemon that ended on its own failed the tests that ran on it: say so,
  # with the end of its log, rather than leave them to guess.
  ended=0
  if [ -f "$dir/pid" ] && ! alive "$(cat "$dir/pid")"; then
    ended=1
    echo "sound server fixture: the PulseAudio daemon had ended before its stop; the end of its log:" >&2
    tail -n 60 "$dir/pulseaudio.log" >&2 2>/dev/null
  fi
  stop_daemon
  rm -rf "$dir"
  exit $ended
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
