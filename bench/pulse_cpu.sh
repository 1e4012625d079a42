#!/bin/bash
# CPU and memory of recording system audio for a while, ours against parecord and (when it is
# installed) ffmpeg's pulse input, one after another against one private server with a tone
# playing.
#
#   bench/pulse_cpu.sh [SECONDS]        (default 60 per recorder)
#
# KAVREN_BIN is the recorder to measure (default build/kavren-sysaudio); it gets an output path
# and is stopped with a "stop" line, like the host does. KAVREN_BASELINE, if set, is a second
# build measured the same way in the same run ("baseline"), to compare a change against. The
# server's CPU is read over the same window as each recorder's and reported both as measured
# and less an idle window with only the tone playing, since what the recorder makes the server
# do is part of its cost.
#
# The private server (tests/support/pulse_server.sh) has two outputs, the tone playing on the
# default one and the other idle, as a desktop with a headset beside its speakers: whatever a
# recorder keeps open on an output it is not recording is in its figures. KAVREN_SOUND_SERVER=
# pipewire measures against PipeWire, whose server is three processes (pipewire, pipewire-pulse,
# wireplumber): the server's CPU is theirs together.
#
# KAVREN_BENCH_PLAYER_MS sets the tone player's latency (default: pacat's own, about 2 s). A
# call or meeting app plays at a few tens of milliseconds; PulseAudio then renders, and sends
# to every recorder, that often whatever fragment the recorder asked for, and the server's own
# share drowns the recorders' in noise, so compare the "own" column there.
set -euo pipefail

seconds=${1:-60}
repo=$(cd "$(dirname "$0")/.." && pwd)
bin=${KAVREN_BIN:-$repo/build/kavren-sysaudio}
work=$(mktemp -d /tmp/kavren-bench.XXXXXX)
server_dir=$work/server

for tool in parecord pacat; do
  command -v "$tool" >/dev/null || { echo "pulse_cpu.sh: $tool is needed" >&2; exit 1; }
done
# Without ffmpeg its row is left out, and sox makes the tone.
have_ffmpeg=
command -v ffmpeg >/dev/null && have_ffmpeg=1
[ -n "$have_ffmpeg" ] || command -v sox >/dev/null ||
  { echo "pulse_cpu.sh: ffmpeg or sox is needed" >&2; exit 1; }
[ -x "$bin" ] || { echo "pulse_cpu.sh: no recorder at $bin (set KAVREN_BIN)" >&2; exit 1; }

player=
cleanup() {
  [ -n "$player" ] && kill "$player" 2>/dev/null || true
  "$repo/tests/support/pulse_server.sh" stop "$server_dir" || true
  [ -n "${KAVREN_BENCH_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

PULSE_SERVER=$("$repo/tests/support/pulse_server.sh" start "$server_dir")
export PULSE_SERVER
server_pids=$(cat "$server_dir/server.pids")
monitor=$(pactl get-default-sink).monitor
# KAVREN_BENCH_IDLE_SUSPENDS=1: the idle output suspends after 5 s, as a desktop's PulseAudio
# (module-suspend-on-idle) and PipeWire (WirePlumber) do by default; the test servers keep
# PulseAudio's outputs running, the worst case for whatever stays open on one.
if [ -n "${KAVREN_BENCH_IDLE_SUSPENDS:-}" ] && pactl info | grep -q "^Server Name: pulseaudio"; then
  pactl load-module module-suspend-on-idle >/dev/null
fi

# CPU time in microseconds (every thread) of a live process. The scheduler's run time, not the
# clock ticks of /proc/PID/stat: at 100 Hz a minute of a recorder that wakes a few times a second
# is a handful of ticks, and one tick more or less moved the ratio by a third.
cpu_usec() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ ns += $1 } END { printf "%d", ns / 1000 }'; }
# The same for every process of the server (not its D-Bus bus, which no recorder speaks to).
server_usec() {
  local pid total=0
  for pid in $server_pids; do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = dbus-daemon ] && continue
    total=$((total + $(cpu_usec "$pid")))
  done
  echo "$total"
}
peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
# The idle output's state as the server lists it (RUNNING, IDLE, SUSPENDED): what a recorder
# keeps open on an output it does not record may keep that output from suspending.
idle_state() { pactl list sinks short | awk -v d="${monitor%.monitor}" '$2 != d { print $NF; exit }'; }
per_minute() { awk -v t="$1" -v s="$seconds" 'BEGIN { printf "%.4f", t / 1e6 * 60 / s }'; }

# A 440 Hz tone, looped without a break for as long as the bench runs.
if [ -n "$have_ffmpeg" ]; then
  ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=10" -ac 2 \
    -f s16le "$work/tone.raw"
else
  sox -n -r 48000 -c 2 -b 16 -e signed-integer -t raw "$work/tone.raw" synth 10 sine 440 vol 0.5
fi
player_latency=()
[ -n "${KAVREN_BENCH_PLAYER_MS:-}" ] && player_latency=(--latency-msec="$KAVREN_BENCH_PLAYER_MS")
(while :; do cat "$work/tone.raw"; done) | pacat --playback --rate=48000 --channels=2 \
  --format=s16le --client-name=bench-tone "${player_latency[@]}" &
player=$!
sleep 2

results=()

# measure NAME STOP-HOW COMMAND...: STOP-HOW is "line" (a stop line on stdin) or "int" (SIGINT).
measure() {
  local name=$1 how=$2
  shift 2
  local out=$work/$name.wav fifo=$work/$name.in pid first=- launched server_before server_after
  rm -f "$out" "$fifo"
  mkfifo "$fifo"
  launched=$(date +%s.%N)
  server_before=$(server_usec)
  "$@" "$out" <"$fifo" >"$work/$name.log" 2>&1 &
  pid=$!
  exec 3>"$fifo"
  # First audio: the file grows past its header (44 bytes for every recorder here).
  local deadline=$((SECONDS + 10))
  while [ "$first" = - ] && [ $SECONDS -lt $deadline ]; do
    if [ -f "$out" ] && [ "$(stat -c %s "$out")" -gt 44 ]; then
      first=$(awk -v a="$launched" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
    fi
    sleep 0.02
  done
  sleep "$seconds"
  local ticks peak
  ticks=$(cpu_usec "$pid")
  peak=$(peak_kib "$pid")
  server_after=$(server_usec)
  local state
  state=$(idle_state)
  if [ "$how" = line ]; then echo stop >&3; else kill -INT "$pid"; fi
  exec 3>&-
  wait "$pid" || true
  rm -f "$fifo"
  results+=("$name $ticks $((server_after - server_before)) $peak $first $state")
}

# The idle window: the tone alone, for the server's own share.
idle_before=$(server_usec)
sleep "$seconds"
idle=$(($(server_usec) - idle_before))
idle_alone=$(idle_state)

measure ours line "$bin"
if [ -n "${KAVREN_BASELINE:-}" ]; then measure baseline line "$KAVREN_BASELINE"; fi
measure parecord int parecord --rate=16000 --channels=1 --file-format=wav
if [ -n "$have_ffmpeg" ]; then
  measure ffmpeg int ffmpeg -nostdin -loglevel error -f pulse -i "$monitor" -ar 16000 -ac 1 -y
fi

printf '%s s per recorder, player latency %s; server alone with the tone: %s s CPU/min, idle output %s\n\n' \
  "$seconds" "${KAVREN_BENCH_PLAYER_MS:-pacat default}" "$(per_minute "$idle")" "$idle_alone"
printf '%-9s %12s %12s %12s %12s %10s %9s %11s\n' recorder "own s/min" "server s/min" \
  "server-idle" "total s/min" "peak MiB" "first s" "idle output"
declare -A total
for row in "${results[@]}"; do
  read -r name own server peak first state <<<"$row"
  extra=$((server - idle))
  [ $extra -lt 0 ] && extra=0
  total[$name]=$(per_minute $((own + extra)))
  printf '%-9s %12s %12s %12s %12s %10s %9s %11s\n' "$name" "$(per_minute "$own")" \
    "$(per_minute "$server")" "$(per_minute "$extra")" "${total[$name]}" \
    "$(awk -v k="$peak" 'BEGIN { printf "%.1f", k / 1024 }')" "$first" "$state"
done
echo
awk -v o="${total[ours]}" -v f="${total[ffmpeg]:-0}" -v p="${total[parecord]}" 'BEGIN {
  if (f > 0) printf "ours/ffmpeg   %.2f  (goal <= 0.20)\n", o / f
  printf "ours/parecord %.2f  (goal <= 3.00)\n", (p > 0 ? o / p : 0)
}'
if [ -n "${KAVREN_BASELINE:-}" ]; then
  awk -v o="${total[ours]}" -v b="${total[baseline]}" \
    'BEGIN { printf "ours/baseline %.2f\n", (b > 0 ? o / b : 0) }'
fi
