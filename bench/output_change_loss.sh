#!/usr/bin/env bash
# What a change of the default output costs a recording, measured with known noise: a player
# plays it, the recorder records, the default output changes mid-way, and both the recording
# and a pacat recording of the new output's monitor (the reference) are mapped back onto the
# noise (content skipped, time inserted). A second reference on the old output's monitor tells
# what no recording can have: the noise between the old output's last and the new output's
# first, which the server dropped when it moved the player. It reads the way the recorder does
# (600 ms fragments, as on PulseAudio), so that it changes how the old output renders no more
# than the recorder.
#
#   bench/output_change_loss.sh RECORDER NOISE_TOOL [LATENCY_MS] [set-default|unload|plug] [RUNS]
#
# plug: an output plugged in becomes the default at once and takes the players
# (module-switch-on-connect, PulseAudio only). It did not exist before, so its reference can only
# start once it is there, as the recorder's own stream does.
#
# Starts a private sound server of its own (tests/support/pulse_server.sh; KAVREN_SOUND_SERVER=
# pipewire for PipeWire). Prints one line per run and recording.
set -euo pipefail
recorder=$1
noise_tool=$2
latency=${3:-100}
how=${4:-set-default}
runs=${5:-3}
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
dir=$work/server
trap 'sh "$here/tests/support/pulse_server.sh" stop "$dir" >/dev/null 2>&1 || true; [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"' EXIT
sh "$here/tests/support/pulse_server.sh" start "$dir" >/dev/null
export PULSE_SERVER=unix:$dir/native
seconds=8
"$noise_tool" write "$work/noise.raw" 5 "$seconds"

for run in $(seq 1 "$runs"); do
  # A fresh pair of outputs each run, kavren_a the default.
  for sink in kavren_a kavren_b kavren_c; do
    pactl list short modules | awk -v s="sink_name=$sink" '$0 ~ s {print $1}' |
      xargs -r -n1 pactl unload-module
    [ "$sink" = kavren_c ] || pactl load-module module-null-sink sink_name=$sink rate=48000 >/dev/null
  done
  if [ "$how" = plug ] && ! pactl list short modules | grep -q module-switch-on-connect; then
    pactl load-module module-switch-on-connect ignore_virtual=no >/dev/null
  fi
  pactl set-default-sink kavren_a
  sleep 0.3
  rm -f "$work/rec.wav" "$work/ref.raw" "$work/ref_old.raw"
  exec 3> >("$recorder" "$work/rec.wav" >"$work/events.txt" 2>>"${DEBUG_LOG:-/dev/null}")
  recorder_pid=$!
  sleep 0.8
  reference_pid=
  if [ "$how" != plug ]; then
    pacat --record -d kavren_b.monitor --raw --format=s16le --rate=16000 --channels=1 \
      "$work/ref.raw" &
    reference_pid=$!
  fi
  pacat --record -d kavren_a.monitor --latency-msec=600 --raw --format=s16le --rate=16000 --channels=1 \
    "$work/ref_old.raw" &
  old_reference_pid=$!
  pacat --playback --raw --format=float32le --rate=48000 --channels=2 \
    --latency-msec="$latency" "$work/noise.raw" &
  player_pid=$!
  sleep 2.5
  if [ "$how" = plug ]; then
    pactl load-module module-null-sink sink_name=kavren_c rate=48000 >/dev/null
    pacat --record -d kavren_c.monitor --raw --format=s16le --rate=16000 --channels=1 \
      "$work/ref.raw" &
    reference_pid=$!
  elif [ "$how" = unload ]; then
    # As a headset unplugged: the server itself picks the next output and moves the players.
    pactl unload-module "$(pactl list short modules | awk '/sink_name=kavren_a/ {print $1}')"
  else
    pactl set-default-sink kavren_b
  fi
  sleep 3
  echo stop >&3
  exec 3>&-
  wait "$recorder_pid" 2>/dev/null || true
  kill "$reference_pid" "$old_reference_pid" "$player_pid" 2>/dev/null || true
  wait "$reference_pid" "$old_reference_pid" "$player_pid" 2>/dev/null || true
  echo "run $run ($how, player ${latency} ms) recorder:  $("$noise_tool" map "$work/rec.wav" 5 "$seconds" || true)"
  new_ref=$("$noise_tool" map-raw "$work/ref.raw" 5 "$seconds" || true)
  old_ref=$("$noise_tool" map-raw "$work/ref_old.raw" 5 "$seconds" || true)
  echo "run $run ($how, player ${latency} ms) reference: $new_ref"
  echo "run $run ($how, player ${latency} ms) old output: $old_ref"
  # "noise A-B s heard at ...": the new output's first noise less the old one's last.
  first=$(echo "$new_ref" | sed -n 's/^noise \([0-9.]*\)-.*/\1/p')
  last=$(echo "$old_ref" | sed -n 's/^noise [0-9.]*-\([0-9.]*\) s.*/\1/p')
  if [ -n "$first" ] && [ -n "$last" ]; then
    echo "run $run ($how, player ${latency} ms) on neither output: $(awk -v f="$first" -v l="$last" 'BEGIN { printf "%.1f", (f - l) * 1000 }') ms"
  fi
done
