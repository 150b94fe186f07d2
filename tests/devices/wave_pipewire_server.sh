#!/bin/sh
# A private PipeWire session for the tests labelled pipewire: PipeWire, its
# session manager WirePlumber and its PulseAudio service pipewire-pulse, with
# a session bus of their own.
#
#   wave_pipewire_server.sh start DIR   starts the session in DIR (runtime,
#                                       home, configuration, logs), with a
#                                       null sink "loop" (48000 Hz, stereo) as
#                                       default sink and its monitor as
#                                       default source; PulseAudio clients
#                                       reach it with PULSE_SERVER=unix:DIR/pulse/native,
#                                       and the tests' clients take
#                                       DIR/tests-home (made empty here) for
#                                       their home
#   wave_pipewire_server.sh stop DIR    stops every process it started, by
#                                       process id, and removes DIR
#
# They end, at the latest, when the process that started them ends
# (KV_SERVER_OWNER, else the script's caller: see wave_server_common.sh).
#
# The graph runs as a desktop's does: its quantum follows what the streams
# ask for, down to 16 frames (PipeWire's own default floor, kept also on a
# virtual machine, where PipeWire would otherwise raise it to 1024).  Like
# the PulseAudio fixture's daemon, PipeWire and its PulseAudio service run
# at a real-time priority where the system allows it (their main threads
# carry the service's stream traffic: on a machine loaded by builds, an
# ordinary thread waits for its turn up to a tenth of a second), below the
# program's own real-time threads; their processing threads take theirs as
# usual.  Works for an ordinary user and for root in a container.
set -u
. "$(dirname "$0")/wave_server_common.sh"

export HOME="$dir/home"
export XDG_RUNTIME_DIR="$dir/xdg"
export PIPEWIRE_RUNTIME_DIR="$dir/xdg"
export XDG_CONFIG_HOME="$dir/config"
export XDG_STATE_HOME="$dir/state"
export XDG_DATA_HOME="$dir/data"
export PULSE_RUNTIME_PATH="$dir/pulse"
export PULSE_SERVER="unix:$dir/pulse/native"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"
unset PIPEWIRE_REMOTE PIPEWIRE_CONFIG_DIR DISPLAY WAYLAND_DISPLAY

# Processes in the order they start; stopped in the reverse order.
procs="dbus pipewire wireplumber pipewire-pulse"

stop_all() {
  for p in pipewire-pulse wireplumber pipewire dbus; do stop_pid "$dir/$p.pid"; done
}

fail() {  # fail WORDS: reports, shows the logs, stops what started
  echo "pipewire fixture: $*" >&2
  for p in $procs; do
    if [ -s "$dir/$p.log" ]; then
      echo "--- $p.log" >&2
      tail -n 30 "$dir/$p.log" >&2
    fi
  done
  stop_all
  exit 1
}

# What runs a daemon at real-time priority 20 when allowed (else nothing).
realtime=
if chrt -f 20 true 2>/dev/null; then
  realtime="chrt -f 20"
fi

# Waits up to 10 s for a condition (a command), while the process NAME lives.
wait_for() {  # wait_for NAME COMMAND...
  name=$1
  shift
  i=0
  until "$@" >/dev/null 2>&1; do
    alive "$(cat "$dir/$name.pid")" || return 1
    [ $i -ge 100 ] && return 1
    sleep 0.1
    i=$((i + 1))
  done
  return 0
}

case "$cmd" in
start)
  for tool in pipewire wireplumber pipewire-pulse pactl dbus-daemon setpriv; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "pipewire fixture: $tool is not installed (packages pipewire, wireplumber, pipewire-pulse, pulseaudio-utils, dbus-daemon, util-linux)" >&2
      exit 1
    fi
  done
  stop_all
  rm -rf "$dir"
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_STATE_HOME" "$XDG_DATA_HOME" "$PULSE_RUNTIME_PATH" \
           "$dir/tests-home/.config" "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d" "$XDG_CONFIG_HOME/pipewire/pipewire-pulse.conf.d" \
           "$XDG_CONFIG_HOME/wireplumber/main.lua.d" "$XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d" || exit 1
  chmod 700 "$dir" "$XDG_RUNTIME_DIR" "$PULSE_RUNTIME_PATH"
  # The null sink "loop" (its monitor is a source of the PulseAudio
  # service): the graph it drives runs at 48000 Hz, or at the rate of the
  # streams that start it when they all ask for another.
  cat > "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/korvelt.conf" <<EOF
context.properties = {
    default.clock.rate          = 48000
    default.clock.allowed-rates = [ 44100 48000 96000 192000 ]
    default.clock.min-quantum   = 16
    vm.overrides = { default.clock.min-quantum = 16 }
}
context.objects = [
    { factory = adapter
        args = {
            factory.name     = support.null-audio-sink
            node.name        = "loop"
            node.description = "Korvelt loop"
            media.class      = "Audio/Sink"
            audio.rate       = 48000
            audio.position   = [ FL FR ]
            object.linger    = true
        }
    }
]
EOF
  cat > "$XDG_CONFIG_HOME/pipewire/pipewire-pulse.conf.d/korvelt.conf" <<EOF
pulse.properties = {
    vm.overrides = { pulse.min.quantum = 256/48000 }
}
EOF
  # No hardware to look for: the session has only the null sink.
  cat > "$XDG_CONFIG_HOME/wireplumber/main.lua.d/51-korvelt.lua" <<EOF
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
EOF
  # A stream moved by a test (pactl move-sink-input) leaves no memory
  # behind: WirePlumber would otherwise link every later stream of the
  # same program to the sink it was moved to, whichever test starts it.
  cat > "$XDG_CONFIG_HOME/wireplumber/main.lua.d/51-korvelt-streams.lua" <<EOF
stream_defaults.properties["restore-target"] = false
EOF
  cat > "$XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d/51-korvelt.lua" <<EOF
bluez_monitor.enabled = false
EOF
  # Each in the foreground under a keeper: it ends with the test or the
  # CTest run that started it, however they end.
  find_owner
  keep "$dir/dbus.pid" "$dir/dbus.log" dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --nopidfile ||
    fail "the session bus did not start"
  wait_for dbus test -S "$dir/bus" || fail "the session bus did not start"
  keep "$dir/pipewire.pid" "$dir/pipewire.log" $realtime pipewire || fail "PipeWire did not start"
  wait_for pipewire test -S "$XDG_RUNTIME_DIR/pipewire-0" || fail "PipeWire did not start"
  keep "$dir/wireplumber.pid" "$dir/wireplumber.log" wireplumber || fail "WirePlumber did not start"
  keep "$dir/pipewire-pulse.pid" "$dir/pipewire-pulse.log" $realtime pipewire-pulse || fail "pipewire-pulse did not start"
  wait_for pipewire-pulse pactl info || fail "pipewire-pulse did not answer"
  # The defaults take once WirePlumber has seen the sink.
  sink_ok() { pactl set-default-sink loop && pactl set-default-source loop.monitor &&
              pactl info | grep -q "Default Sink: loop$" && pactl info | grep -q "Default Source: loop.monitor$"; }
  wait_for wireplumber sink_ok || fail "the null sink \"loop\" did not become the default"
  echo "pipewire fixture: $(pactl info | sed -n 's/^Server Name: //p') on $PULSE_SERVER"
  pactl info | grep -E "Default S(ink|ource)"
  exit 0
  ;;
stop)
  stop_all
  rm -rf "$dir"
  exit 0
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
