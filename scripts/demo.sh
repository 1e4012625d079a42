#!/usr/bin/env bash
# Installs what is needed, builds, and records a short demo of system audio. On a machine with a
# sound server it records what plays for a few seconds; on one without, it starts a private
# headless server, plays a test sound into it and records that.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target kavren-sysaudio

seconds=${DEMO_SECONDS:-4}
out=${DEMO_OUTPUT:-$PWD/demo.wav}
private=""
if ! timeout 5 pactl info >/dev/null 2>&1; then
  private=$(mktemp -d /tmp/kavren-demo.XXXXXX)
  export PULSE_SERVER
  PULSE_SERVER=$(sh tests/support/pulse_server.sh start "$private")
  trap 'sh tests/support/pulse_server.sh stop "$private"; rm -rf "$private"' EXIT
  echo "No sound server here: started a private one; playing a 440 Hz test tone into it."
  (
    sleep 0.5
    sox -q -n -t raw -r 48000 -c 2 -e floating-point -b 32 - synth 3 sine 440 vol 0.5 |
      pacat --raw --format=float32le --rate=48000 --channels=2
  ) &
  player=$!
else
  echo "Recording what this machine plays for $seconds seconds."
fi

(sleep "$seconds"; echo stop) | build/kavren-sysaudio "$out"
if [ -n "$private" ]; then wait "$player" 2>/dev/null || true; fi
echo "Recorded: $out"
