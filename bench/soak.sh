#!/bin/bash
# A long recording on a busy machine: every core kept busy by another process, a known signal
# playing into a private sound server, the recorder stopped by a "stop" line as the host does.
# Reports every dropout, lost or repeated sample against the played signal, the sample count
# against wall time, the recorder's CPU per minute and its peak memory.
#
#   bench/soak.sh [SECONDS]        (default 1800)
#
# KAVREN_BIN is the recorder (default build/kavren-sysaudio); KAVREN_SOAK_TOOLS the directory
# holding soak_play and soak_analyze (default build/tests/reliability); KAVREN_SOAK_LOAD the
# number of busy processes (default: one per core, 0 for none). Exits 1 on any dropout, a
# recorder that did not end with status 0, or an error event. KAVREN_SOAK_KEEP keeps the files.
set -euo pipefail

seconds=${1:-1800}
repo=$(cd "$(dirname "$0")/.." && pwd)
bin=${KAVREN_BIN:-$repo/build/kavren-sysaudio}
tools=${KAVREN_SOAK_TOOLS:-$repo/build/tests/reliability}
load=${KAVREN_SOAK_LOAD:-$(nproc)}
work=$(mktemp -d "${TMPDIR:-/tmp}/kavren-soak.XXXXXX")
tick=$(getconf CLK_TCK)

for tool in pacat pactl; do
  command -v "$tool" >/dev/null || { echo "soak.sh: $tool is needed" >&2; exit 1; }
done
for program in "$bin" "$tools/soak_play" "$tools/soak_analyze"; do
  [ -x "$program" ] || { echo "soak.sh: no $program (set KAVREN_BIN / KAVREN_SOAK_TOOLS)" >&2; exit 1; }
done

player=
recorder=
busy=()
cleanup() {
  for pid in "${busy[@]}" $player $recorder; do kill "$pid" 2>/dev/null || true; done
  sh "$repo/tests/support/pulse_server.sh" stop "$work/server" || true
  if [ -n "${KAVREN_SOAK_KEEP:-}" ]; then echo "files kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

PULSE_SERVER=$(sh "$repo/tests/support/pulse_server.sh" start "$work/server")
export PULSE_SERVER
server_pid=$(head -n 1 "$work/server/server.pids")

# The load: stress-ng where installed, otherwise a shell loop per core. Same priority as the
# recorder and the server, so they compete for every core.
if [ "$load" -gt 0 ]; then
  if command -v stress-ng >/dev/null; then
    stress-ng --cpu "$load" --timeout 0 --quiet &
    busy+=($!)
    load_kind="stress-ng --cpu $load"
  else
    for _ in $(seq "$load"); do
      sh -c 'while :; do :; done' &
      busy+=($!)
    done
    load_kind="$load shell busy loops"
  fi
else
  load_kind=none
fi

# The signal plays well past the stop. A second of playback latency keeps a loaded player from
# running dry (at 100 ms it did, about once a minute with every core busy), so what is measured
# is the recorder and not pacat; its underruns are counted.
"$tools/soak_play" $((seconds + 60)) |
  pacat --playback --raw --format=float32le --rate=48000 --channels=2 --latency-msec=1000 \
    --client-name=soak-signal -v 2>"$work/player.log" &
player=$!
sleep 0.3
# The idle output sleeps between renders at its idle period until woken to the player's pace.
sh "$repo/tests/support/pulse_server.sh" wake "$work/server"
sleep 0.5

# CPU ticks (user + system, all threads) and peak resident memory of a live process.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

mkfifo "$work/commands"
"$bin" "$work/soak.wav" <"$work/commands" >"$work/events.log" 2>"$work/recorder.err" &
recorder=$!
exec 3>"$work/commands"
deadline=$((SECONDS + 10))
until grep -q '"started"' "$work/events.log"; do
  if [ $SECONDS -ge $deadline ] || ! kill -0 "$recorder" 2>/dev/null; then
    echo "soak.sh: the recorder did not start" >&2
    cat "$work/events.log" "$work/recorder.err" >&2
    exit 1
  fi
  sleep 0.01
done
started=$(date +%s.%N)

echo "soak: $seconds s, load: $load_kind on $(nproc) cores"
printf '%8s %12s %12s %12s %14s\n' minute "CPU s/min" "VmRSS MiB" "VmHWM MiB" "server s/min"
minute=0
last_ticks=$(cpu_ticks "$recorder")
last_server=$(cpu_ticks "$server_pid")
worst_minute=0
end_at=$(awk -v s="$started" -v d="$seconds" 'BEGIN { printf "%.3f", s + d }')
while :; do
  now=$(date +%s.%N)
  left=$(awk -v e="$end_at" -v n="$now" 'BEGIN { l = e - n; print (l > 0 ? l : 0) }')
  [ "$left" = 0 ] && break
  step=$(awk -v l="$left" 'BEGIN { print (l < 60 ? l : 60) }')
  sleep "$step"
  kill -0 "$recorder" 2>/dev/null || { echo "soak.sh: the recorder ended early" >&2; break; }
  minute=$((minute + 1))
  ticks=$(cpu_ticks "$recorder")
  server=$(cpu_ticks "$server_pid")
  used=$((ticks - last_ticks))
  [ $used -gt $worst_minute ] && worst_minute=$used
  printf '%8d %12s %12s %12s %14s\n' "$minute" \
    "$(awk -v t="$used" -v hz="$tick" -v s="$step" 'BEGIN { printf "%.3f", t / hz * 60 / s }')" \
    "$(awk -v k="$(status_kib "$recorder" VmRSS)" 'BEGIN { printf "%.2f", k / 1024 }')" \
    "$(awk -v k="$(status_kib "$recorder" VmHWM)" 'BEGIN { printf "%.2f", k / 1024 }')" \
    "$(awk -v t="$((server - last_server))" -v hz="$tick" -v s="$step" \
      'BEGIN { printf "%.3f", t / hz * 60 / s }')"
  last_ticks=$ticks
  last_server=$server
done

total_ticks=0
peak=0
if kill -0 "$recorder" 2>/dev/null; then
  total_ticks=$(cpu_ticks "$recorder")
  peak=$(status_kib "$recorder" VmHWM)
fi
stop_at=$(date +%s.%N)
echo stop >&3
exec 3>&-
status=0
wait "$recorder" || status=$?
recorder=
kill "$player" 2>/dev/null || true
wait "$player" 2>/dev/null || true
player=
for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
busy=()

wall=$(awk -v a="$started" -v b="$stop_at" 'BEGIN { printf "%.3f", b - a }')
failed=0
echo
echo "recorder exit status: $status"
[ "$status" -eq 0 ] || failed=1
if grep -q '"event":"error"' "$work/events.log"; then
  echo "error events:"
  grep '"event":"error"' "$work/events.log"
  failed=1
fi
grep '"event":"warning"' "$work/events.log" || true
echo "events: $(grep -c '"level"' "$work/events.log") level, $(grep -c '"stats"' "$work/events.log") stats; last: $(tail -n 1 "$work/events.log")"
echo "CPU: $(awk -v t="$total_ticks" -v hz="$tick" -v w="$wall" 'BEGIN { printf "%.3f", t / hz * 60 / w }') s/min on average, worst minute $(awk -v t="$worst_minute" -v hz="$tick" 'BEGIN { printf "%.3f", t / hz }') s"
echo "peak memory (VmHWM): $(awk -v k="$peak" 'BEGIN { printf "%.2f", k / 1024 }') MiB"
echo "player underruns (pacat): $(grep -c -i underrun "$work/player.log" || true)"
# The recorder's own clock, free of the start and the stop: samples between the first and the
# last "stats" line against the 5 s between each.
grep '"stats"' "$work/events.log" | sed 's/.*"samples":\([0-9]*\).*/\1/' | awk '
  NR == 1 { first = $1 } { last = $1; n = NR }
  END { if (n > 1) printf "samples per second between the first and the last stats: %.2f (16000 expected)\n", (last - first) / ((n - 1) * 5) }'
underruns=$(grep -c -i underrun "$work/player.log" || true)
if ! "$tools/soak_analyze" "$work/soak.wav" --wall "$wall" >"$work/analysis.txt"; then
  cat "$work/analysis.txt"
  breaks=$(awk '/^discontinuities:/ { print $2 }' "$work/analysis.txt")
  # A player that ran dry interrupted the signal itself: the server fills its underrun, and
  # the recording shows exactly that. Only breaks beyond the player's own count the recorder's.
  if [ -n "$breaks" ] && [ "$underruns" -gt 0 ] && [ "$breaks" -le "$underruns" ]; then
    echo "every discontinuity coincides with a player underrun ($underruns): not the recorder's"
  else
    failed=1
  fi
else
  cat "$work/analysis.txt"
fi
exit $failed
