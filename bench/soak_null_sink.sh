#!/bin/sh
# Soak of the window's generation road through a private PulseAudio daemon
# (null sink "Korvelt loop", its monitor as the default source), with a
# counting signal.  Not run by CI.
#
#   bench/soak_null_sink.sh BUILD_DIR [soak options]
#
# Runs BUILD_DIR/bench/kvbench_soak_null_sink (default: 20 minutes, one
# report a minute: latency, gaps, dropped frames, RSS); options are passed on
# (see bench/soak_null_sink.cpp: --minutes, --pacing, --stall-at, ...).
set -u
build=${1:?usage: $0 BUILD_DIR [soak options]}
shift
here=$(cd "$(dirname "$0")" && pwd)
script="$here/../tests/devices/wave_sound_server.sh"
top=$(mktemp -d "${TMPDIR:-/tmp}/kv-soak-XXXXXX") || exit 1
dir="$top/server"
trap 'sh "$script" stop "$dir"; rm -rf "$top"' EXIT INT TERM
sh "$script" start "$dir" >/dev/null || exit 1
export PULSE_SERVER="unix:$dir/native"
export PULSE_RUNTIME_PATH="$dir/runtime"
KV_SOAK_SERVER_PID=$(cat "$dir/pid")
export KV_SOAK_SERVER_PID
"$build/bench/kvbench_soak_null_sink" "$@"
