#!/usr/bin/env bash
# The Node.js host example against the real recorder and a private sound server playing a
# tone: the file it leaves, the words it reports for each way a recording ends, and that the
# recorder goes when the host does.
#
#   node_host_test.sh NODE HOST_JS RECORDER SIM_RECORDER PULSE_SERVER_SCRIPT SERVER_DIR
set -euo pipefail
node=$1 host=$2 recorder=$3 sim=$4 server_script=$5 server_dir=$6
export "$(sh "$server_script" env "$server_dir")"

work=$(mktemp -d /tmp/kavren-node-host.XXXXXX)
player=
cleanup() {
  if [ -n "$player" ]; then kill "$player" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A canonical 16 kHz mono 16-bit WAV whose header agrees with its length, holding at least
# $2 samples of which the loudest reaches $3.
check_wav() {
  python3 - "$@" <<'PY'
import struct, sys
path, least, loudest = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
data = open(path, "rb").read()
riff, riff_size, wave = struct.unpack_from("<4sI4s", data, 0)
fmt, fmt_size, tag, channels, rate, _, _, bits = struct.unpack_from("<4sIHHIIHH", data, 12)
chunk, size = struct.unpack_from("<4sI", data, 36)
problems = []
if (riff, wave, fmt, chunk) != (b"RIFF", b"WAVE", b"fmt ", b"data"): problems.append("not canonical")
if (fmt_size, tag, channels, rate, bits) != (16, 1, 1, 16000, 16): problems.append("format")
if riff_size != len(data) - 8 or size != len(data) - 44: problems.append("sizes disagree")
samples = struct.unpack_from("<%dh" % (size // 2), data, 44)
if len(samples) < least: problems.append("%d samples, fewer than %d" % (len(samples), least))
peak = max((abs(s) for s in samples), default=0)
if peak < loudest: problems.append("peak %d below %d" % (peak, loudest))
print("%s: %d samples, peak %d%s" % (path, len(samples), peak, "; " + ", ".join(problems) if problems else ""))
sys.exit(1 if problems else 0)
PY
}

# Output line $2 must appear in file $1.
expect_line() {
  grep -qxF -- "$2" "$1" || fail "no line '$2' in $(basename "$1"):"$'\n'"$(cat "$1")"
}

wait_for_line() {  # file, fixed text, seconds
  for _ in $(seq $(($3 * 20))); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# A 440 Hz tone at half scale on the default output for as long as the test runs.
sox -n -r 48000 -c 2 -b 16 -e signed-integer -t raw "$work/tone.raw" synth 120 sine 440 vol 0.5
pacat --playback --raw --format=s16le --rate=48000 --channels=2 --latency-msec=100 \
  "$work/tone.raw" &
player=$!
# The idle output woken to the player's pace, or the first recording hears nothing for up to
# two seconds.
sh "$server_script" wake "$server_dir"

echo "== stopped after 3 s"
status=0
"$node" "$host" --binary "$recorder" --seconds 3 "$work/timed.wav" >"$work/timed.out" 2>&1 || status=$?
cat "$work/timed.out"
[ "$status" -eq 0 ] || fail "timed run: host status $status"
grep -q '^recording "' "$work/timed.out" || fail "no 'recording \"<device>\"' line"
grep -q '^level 0\.[0-9][0-9][0-9]' "$work/timed.out" || fail "no plain level line"
grep -q '^stopped: [1-9][0-9]* samples' "$work/timed.out" || fail "no 'stopped' line"
expect_line "$work/timed.out" "recorder exited: the recording stopped as asked and the file is finished"
check_wav "$work/timed.wav" 40000 4000 || fail "timed recording"

# The host ends without stopping first: politely (it stops the recorder and waits), and
# abruptly (its end of the recorder's input closes, which stops the recording too).
for signal in TERM KILL; do
  echo "== host ended by SIG$signal"
  out="$work/$signal.out"
  "$node" "$host" --binary "$recorder" "$work/$signal.wav" >"$out" 2>&1 &
  hostpid=$!
  wait_for_line "$out" "level " 10 || fail "SIG$signal: no level line before the signal"
  pid=$(sed -n 's/^recorder pid \([0-9][0-9]*\)$/\1/p' "$out")
  kill -"$signal" "$hostpid"
  status=0
  wait "$hostpid" || status=$?
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  cat "$out"
  if kill -0 "$pid" 2>/dev/null; then
    fail "SIG$signal: the recorder $pid still runs after its host ended"
    kill -KILL "$pid"
  fi
  if [ "$signal" = TERM ]; then
    [ "$status" -eq 0 ] || fail "SIGTERM: host status $status"
    expect_line "$out" "stopping (SIGTERM)"
    expect_line "$out" "recorder exited: the recording stopped as asked and the file is finished"
  fi
  check_wav "$work/$signal.wav" 1 4000 || fail "SIG$signal recording"
done

# The host fails: here its own output goes away, and its next write throws.
echo "== host fails with an exception"
set +e
"$node" "$host" --binary "$recorder" --seconds 10 "$work/exception.wav" 2>"$work/exception.err" |
  head -n 1 >"$work/exception.out"
status=${PIPESTATUS[0]}
set -e
pid=$(sed -n 's/^recorder pid \([0-9][0-9]*\)$/\1/p' "$work/exception.out")
[ "$status" -eq 70 ] || fail "exception: host status $status, not 70"
grep -q '^host failed: ' "$work/exception.err" || fail "exception: no 'host failed' report"
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
if [ -z "$pid" ] || kill -0 "$pid" 2>/dev/null; then
  fail "exception: the recorder '$pid' still runs after its host failed"
fi
check_wav "$work/exception.wav" 0 0 || fail "exception recording"

echo "== every way a recording ends, in words"
cat >"$work/failing.json" <<'JSON'
{"segments":[{"rate":48000,"channels":2,"sample_type":"float32","interleaved":true,
  "frames":1024,"signal":"sine","frequency":440,"amplitude":0.5}],
 "failure":{"after_ms":500,"description":"the output went away"}}
JSON
# name | host status | last line | environment | binary | output
while IFS='|' read -r name want words env binary output; do
  out="$work/$name.out"
  status=0
  env $env "$node" "$host" --binary "$binary" --seconds 10 "$output" >"$out" 2>&1 || status=$?
  [ "$status" -eq "$want" ] || fail "$name: host status $status, not $want:"$'\n'"$(cat "$out")"
  [ "$(tail -n 1 "$out")" = "$words" ] ||
    fail "$name: last line '$(tail -n 1 "$out")', not '$words'"
done <<EOF_CASES
no-directory|1|recorder exited: no output file: the path is missing, or the file cannot be opened or written|X=1|$recorder|$work/missing/out.wav
no-server|2|recorder exited: capture failed to start; the file is finished but empty|PULSE_SERVER=unix:$work/none|$recorder|$work/noserver.wav
stream-fails|3|recorder exited: the capture stream failed while recording; the file holds everything up to the failure|KAVREN_SIM_SCRIPT=$work/failing.json|$sim|$work/failing.wav
no-binary|127|could not start $work/absent: spawn $work/absent ENOENT|X=1|$work/absent|$work/absent.wav
EOF_CASES

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all passed"
