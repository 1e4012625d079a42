#!/bin/bash
# Peak resident memory of a recording, ours against parecord's, recording side by side from
# one private server with a tone playing, and where ours goes that parecord's does not.
#
#   bench/peak_memory.sh [SECONDS] [RUNS]     (default 20 s, 3 runs)
#
# Both recorders start together and record the same output for the same time, so the drift of
# a shared machine (30-40% between runs on these VMs) moves both alike; each run's ratio is of
# its own pair. parecord asks for what we write (16 kHz mono 16-bit WAV). The peak is VmHWM,
# read before each recorder is stopped: what it held while recording, the server's shared pool
# pages it reads included, as a host's process monitor would see it.
#
# KAVREN_BIN is the recorder (default build/kavren-sysaudio); KAVREN_BASELINE, if set, is a
# second build recording beside them, to compare a change against. KAVREN_SOUND_SERVER=pipewire
# measures against PipeWire. The server has a second, idle output, for which the recorder keeps
# a standby stream; KAVREN_BENCH_OUTPUTS=1 unloads it first, for the figures without a standby.
# KAVREN_BENCH_SMAPS=1 adds, for the last run, each recorder's resident KiB per mapping where
# the two differ (libraries by name, the server's shared pool as [memfd], thread stacks as
# [stacks], the rest of the anonymous memory as [anon]) and ours less parecord's.
set -euo pipefail

seconds=${1:-20}
runs=${2:-3}
repo=$(cd "$(dirname "$0")/.." && pwd)
bin=${KAVREN_BIN:-$repo/build/kavren-sysaudio}
work=$(mktemp -d /tmp/kavren-memory.XXXXXX)
server_dir=$work/server

for tool in parecord pacat pactl sox; do
  command -v "$tool" >/dev/null || { echo "peak_memory.sh: $tool is needed" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "peak_memory.sh: no recorder at $bin (set KAVREN_BIN)" >&2; exit 1; }

player=
cleanup() {
  [ -n "$player" ] && kill "$player" 2>/dev/null || true
  "$repo/tests/support/pulse_server.sh" stop "$server_dir" || true
  rm -rf "$work"
}
trap cleanup EXIT

PULSE_SERVER=$("$repo/tests/support/pulse_server.sh" start "$server_dir")
export PULSE_SERVER
if [ "${KAVREN_BENCH_OUTPUTS:-2}" = 1 ]; then
  module=$(pactl list short modules | awk '/sink_name=kavren_b/ { print $1 }')
  pactl unload-module "$module"
fi

sox -n -r 48000 -c 2 -b 16 -e signed-integer -t raw "$work/tone.raw" synth 10 sine 440 vol 0.5
(while :; do cat "$work/tone.raw"; done) | pacat --playback --rate=48000 --channels=2 \
  --format=s16le --client-name=bench-tone &
player=$!
sleep 2

status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

# Resident KiB per mapping, summed by what is mapped: a library by its file's name, the
# server's pool, the threads' stacks (the 8 MiB mappings glibc gives a thread, each after its
# guard page) and the rest of the anonymous memory (the heap, malloc's arenas, large blocks).
mappings() {
  awk '
    /^[0-9a-f]+-[0-9a-f]+ / { name = $6; next }
    $1 == "Size:" {
      if (name ~ /memfd:/) name = "[memfd]"
      else if (name == "" && $2 == 8192) name = "[stacks]"
      else if (name == "" || name == "[heap]") name = "[anon]"
      else sub(".*/", "", name)
    }
    $1 == "Rss:" { rss[name] += $2 }
    END { for (n in rss) if (rss[n] > 0) print n, rss[n] }
  ' "/proc/$1/smaps"
}

ratios=()
for run in $(seq "$runs"); do
  rm -f "$work"/*.wav "$work/in"
  mkfifo "$work/in"
  "$bin" "$work/ours.wav" <"$work/in" >"$work/ours.log" 2>&1 &
  ours=$!
  exec 3>"$work/in"
  parecord --rate=16000 --channels=1 --file-format=wav "$work/parecord.wav" &
  parecord=$!
  baseline=
  if [ -n "${KAVREN_BASELINE:-}" ]; then
    mkfifo "$work/baseline.in"
    "$KAVREN_BASELINE" "$work/baseline.wav" <"$work/baseline.in" >/dev/null 2>&1 &
    baseline=$!
    exec 4>"$work/baseline.in"
  fi
  sleep "$seconds"
  ours_kib=$(status_kib "$ours" VmHWM)
  parecord_kib=$(status_kib "$parecord" VmHWM)
  baseline_line=
  if [ -n "$baseline" ]; then
    baseline_kib=$(status_kib "$baseline" VmHWM)
    baseline_line=$(awk -v b="$baseline_kib" -v p="$parecord_kib" \
      'BEGIN { printf ", baseline %d KiB, ratio %.3f", b, b / p }')
    echo stop >&4
    exec 4>&-
    wait "$baseline" || true
    rm -f "$work/baseline.in"
  fi
  if [ -n "${KAVREN_BENCH_SMAPS:-}" ] && [ "$run" = "$runs" ]; then
    mappings "$ours" | sort >"$work/ours.map"
    mappings "$parecord" | sort >"$work/parecord.map"
  fi
  echo stop >&3
  exec 3>&-
  kill -INT "$parecord"
  wait "$ours" "$parecord" || true
  ratio=$(awk -v o="$ours_kib" -v p="$parecord_kib" 'BEGIN { printf "%.3f", o / p }')
  ratios+=("$ratio")
  printf 'run %d: ours %d KiB, parecord %d KiB, ratio %s%s\n' "$run" "$ours_kib" "$parecord_kib" \
    "$ratio" "$baseline_line"
done

printf '%s\n' "${ratios[@]}" | sort -n |
  awk '{ r[NR] = $1 } END { printf "median ours/parecord %.3f (min %.3f, max %.3f; goal <= 1.15)\n",
    (NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2), r[1], r[NR] }'

if [ -n "${KAVREN_BENCH_SMAPS:-}" ]; then
  echo
  printf '%-28s %8s %9s %8s\n' mapping ours parecord "ours-pr"
  # Mappings both hold alike are left out; the total counts them.
  join -a1 -a2 -e0 -o 0,1.2,2.2 "$work/ours.map" "$work/parecord.map" |
    awk '$2 != $3 { printf "%-28s %8d %9d %8d\n", $1, $2, $3, $2 - $3 }' | sort -k4,4nr
  join -a1 -a2 -e0 -o 0,1.2,2.2 "$work/ours.map" "$work/parecord.map" |
    awk '{ o += $2; p += $3 } END { printf "%-28s %8d %9d %8d\n", "total", o, p, o - p }'
fi
