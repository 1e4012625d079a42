#!/bin/bash
# How exactly a host maps file positions to its own clock through the "samples" of the "level"
# lines, on a private PulseAudio server and on a private PipeWire one (see line_clock.cpp).
#
#   bench/line_clock.sh [RUNS]      (default 8 recordings per server and background)
#
# KAVREN_BIN is the recorder (default build/kavren-sysaudio), KAVREN_LINE_CLOCK the measuring
# program (default build/bench/bench/line_clock, built with -DKAVREN_BENCH=ON). KAVREN_SERVERS picks
# the servers (default "pulseaudio pipewire").
set -euo pipefail

runs=${1:-8}
repo=$(cd "$(dirname "$0")/.." && pwd)
bin=${KAVREN_BIN:-$repo/build/kavren-sysaudio}
measure=${KAVREN_LINE_CLOCK:-$repo/build/bench/bench/line_clock}
servers=${KAVREN_SERVERS:-pulseaudio pipewire}
work=$(mktemp -d /tmp/kavren-line-clock.XXXXXX)

[ -x "$bin" ] || { echo "line_clock.sh: no recorder at $bin (set KAVREN_BIN)" >&2; exit 1; }
[ -x "$measure" ] || { echo "line_clock.sh: no $measure (build with -DKAVREN_BENCH=ON)" >&2; exit 1; }

current=
cleanup() {
  [ -n "$current" ] && KAVREN_SOUND_SERVER=$current "$repo/tests/support/pulse_server.sh" stop \
    "$work/$current" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

for server in $servers; do
  current=$server
  address=$(KAVREN_SOUND_SERVER=$server "$repo/tests/support/pulse_server.sh" start "$work/$server")
  echo "== $server"
  for background in tone silence; do
    PULSE_SERVER=$address taskset -c 2-14 "$measure" "$bin" "$runs" "$background"
  done
  KAVREN_SOUND_SERVER=$server "$repo/tests/support/pulse_server.sh" stop "$work/$server" >/dev/null
  current=
done
