#!/bin/sh
# A private sound server for the capture tests: two null sinks at 48 kHz and nothing else, on
# a socket of its own, so a test never touches (or depends on) the machine's real audio.
#
#   pulse_server.sh start [DIR]   start it (or reuse the one running in DIR); prints PULSE_SERVER
#   pulse_server.sh stop [DIR]    stop it by the PID it was started with
#   pulse_server.sh env [DIR]     print PULSE_SERVER=... for DIR
#   pulse_server.sh wake [DIR [SINK]]
#                                 once a player is on SINK (kavren_a), bring that idle output up
#                                 to the player's pace
#
# DIR defaults to $KAVREN_PULSE_DIR, then /tmp/kavren-pulse. KAVREN_SOUND_SERVER=pipewire
# starts PipeWire, WirePlumber and PipeWire's PulseAudio server instead of PulseAudio, with a
# D-Bus session bus of their own; KAVREN_DUMMY_OUTPUT=no starts PipeWire's PulseAudio server
# without the dummy output it keeps while no other output exists (PulseAudio never has one
# here). The first PID in DIR/server.pids is always the server
# process (pulseaudio or pipewire).
set -eu

command=${1:-}
dir=${2:-${KAVREN_PULSE_DIR:-/tmp/kavren-pulse}}
server=${KAVREN_SOUND_SERVER:-pulseaudio}
socket="$dir/native"
pidfile="$dir/server.pids"
log="$dir/server.log"
address="unix:$socket"

fail() {
  echo "pulse_server.sh: $*" >&2
  if [ -f "$log" ]; then tail -n 20 "$log" >&2; fi
  exit 1
}

# Answers when the server is up and speaking the protocol, not merely when the socket exists.
responds() {
  PULSE_SERVER=$address timeout 5 pactl info >/dev/null 2>&1
}

# Only PIDs that still run one of our servers: a stale file must never kill a stranger.
our_pids() {
  [ -f "$pidfile" ] || return 0
  while read -r pid; do
    [ -n "$pid" ] || continue
    name=$(cat "/proc/$pid/comm" 2>/dev/null || true)
    case "$name" in
      pulseaudio | pipewire | pipewire-pulse | wireplumber | dbus-daemon) echo "$pid" ;;
    esac
  done <"$pidfile"
}

stop_server() {
  pids=$(our_pids)
  for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $pids; do
    tries=0
    while kill -0 "$pid" 2>/dev/null && [ $tries -lt 50 ]; do
      sleep 0.1
      tries=$((tries + 1))
    done
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -f "$pidfile" "$socket" "$dir/bus"
}

# Each server gets a private HOME and runtime directory, so no user configuration, cookie or
# D-Bus session is found or needed.
private_env() {
  mkdir -p "$dir/home" "$dir/run"
  chmod 700 "$dir/run"
  export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/home/.config"
  export XDG_STATE_HOME="$dir/home/.state" XDG_DATA_HOME="$dir/home/.local/share"
  unset DBUS_SESSION_BUS_ADDRESS PULSE_SERVER
}

start_pulseaudio() {
  cat >"$dir/server.pa" <<PA
load-module module-null-sink sink_name=kavren_a rate=48000 channels=2 sink_properties=device.description=Kavren_A
load-module module-null-sink sink_name=kavren_b rate=48000 channels=2 sink_properties=device.description=Kavren_B
load-module module-native-protocol-unix socket=$socket auth-anonymous=1
set-default-sink kavren_a
set-default-source kavren_a.monitor
PA
  # The default input is configured, as on a machine with a microphone, so that it stays put
  # when the default output changes and nothing but the recorder itself moves its stream.
  # No suspend-on-idle: a null sink resumes at its idle two-second render period, which would
  # hold back every recording's first audio by that much.
  #
  # As root PulseAudio only warns unless --system is given; --system=no keeps it a per-user
  # server. No realtime, priority or CPU limit: CI machines refuse the first two and a loaded
  # or sanitised run must not get the server killed by the third.
  setsid pulseaudio -n -F "$dir/server.pa" --daemonize=no --system=no --disallow-exit \
    --exit-idle-time=-1 --realtime=no --high-priority=no --no-cpu-limit --use-pid-file=no \
    --log-target=stderr </dev/null >"$log" 2>&1 &
  echo $! >"$pidfile"
}

start_pipewire() {
  mkdir -p "$dir/home/.config/pipewire/pipewire.conf.d" "$dir/home/.config/pipewire/pipewire-pulse.conf.d"
  cat >"$dir/home/.config/pipewire/pipewire.conf.d/kavren.conf" <<PW
context.properties = { default.clock.rate = 48000 }
PW
  cat >"$dir/home/.config/pipewire/pipewire-pulse.conf.d/kavren.conf" <<PW
pulse.properties = { server.address = [ "$address" ] }
PW
  # A drop-in can only add commands, so the whole configuration is copied without the one
  # that loads the dummy output; a user's file takes the place of the system's.
  if [ "${KAVREN_DUMMY_OUTPUT:-yes}" = no ]; then
    system_conf=/etc/pipewire/pipewire-pulse.conf
    [ -f "$system_conf" ] || system_conf=/usr/share/pipewire/pipewire-pulse.conf
    grep -v 'module-always-sink' "$system_conf" >"$dir/home/.config/pipewire/pipewire-pulse.conf" ||
      fail "no configuration of PipeWire's PulseAudio server to copy"
  fi
  setsid pipewire </dev/null >"$log" 2>&1 &
  echo $! >"$pidfile"
  # WirePlumber gives up at once without a session bus ("Cannot autolaunch D-Bus without X11
  # $DISPLAY"); a private one keeps it off the machine's own bus as well.
  bus=$(dbus-daemon --session --fork --nopidfile --address="unix:path=$dir/bus" \
    --print-address=1 --print-pid=3 3>>"$pidfile" 2>>"$log") || fail "no D-Bus session bus"
  export DBUS_SESSION_BUS_ADDRESS="$bus"
  sleep 0.3
  setsid wireplumber </dev/null >>"$log" 2>&1 &
  echo $! >>"$pidfile"
  setsid pipewire-pulse </dev/null >>"$log" 2>&1 &
  echo $! >>"$pidfile"
}

# PipeWire's PulseAudio server takes PulseAudio's module commands; sinks made this way are the
# same null sinks at 48 kHz that PulseAudio gets from its start-up script.
add_pipewire_sinks() {
  for name in kavren_a kavren_b; do
    description=Kavren_$(echo "${name#kavren_}" | tr a-z A-Z)
    PULSE_SERVER=$address pactl load-module module-null-sink sink_name=$name rate=48000 \
      channels=2 sink_properties=device.description=$description >/dev/null ||
      fail "cannot create the sink $name"
  done
  # A sink just loaded may not be PipeWire's node yet ("Not supported"): asked again shortly.
  tries=0
  until PULSE_SERVER=$address pactl set-default-sink kavren_a 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -lt 30 ] || fail "cannot make kavren_a the default"
    sleep 0.1
  done
}

case "$command" in
  start)
    mkdir -p "$dir"
    if [ -n "$(our_pids)" ] && responds; then
      echo "$address"
      exit 0
    fi
    stop_server
    (
      private_env
      case "$server" in
        pulseaudio) start_pulseaudio ;;
        pipewire) start_pipewire ;;
        *) echo "pulse_server.sh: unknown KAVREN_SOUND_SERVER '$server'" >&2; exit 1 ;;
      esac
    )
    # Alive by its PID, not by its name: until the server's exec has run, the PID still names
    # the shell that forked it, and a loaded machine can answer the first query before that.
    first=$(head -n 1 "$pidfile")
    tries=0
    until responds; do
      tries=$((tries + 1))
      if [ $tries -ge 100 ] || ! kill -0 "$first" 2>/dev/null; then
        stop_server
        fail "the $server server did not come up"
      fi
      sleep 0.1
    done
    if [ "$server" = pipewire ]; then add_pipewire_sinks; fi
    echo "$address"
    ;;
  stop)
    stop_server
    ;;
  env)
    echo "PULSE_SERVER=$address"
    ;;
  wake)
    # An idle null output sleeps two seconds between renders and keeps that period until it
    # next wakes, even with a player connected; a recorder arriving meanwhile hears nothing
    # until then. Suspending and resuming it starts it again at the player's pace, but only a
    # player already on it sets that pace: woken a moment before the player connects, which a
    # loaded machine makes likely, the output goes back to sleeping two seconds.
    sink=${3:-kavren_a}
    index=$(PULSE_SERVER=$address pactl list short sinks | awk -v name="$sink" '$2 == name { print $1 }')
    [ -n "$index" ] || fail "no output $sink"
    tries=0
    until PULSE_SERVER=$address pactl list short sink-inputs |
      awk -v want="$index" '$2 == want { found = 1 } END { exit !found }'; do
      tries=$((tries + 1))
      [ $tries -lt 100 ] || fail "no player on $sink after 10 s"
      sleep 0.1
    done
    PULSE_SERVER=$address pactl suspend-sink "$sink" 1 || fail "cannot suspend $sink"
    PULSE_SERVER=$address pactl suspend-sink "$sink" 0 || fail "cannot resume $sink"
    ;;
  *)
    echo "usage: $0 start|stop|env [DIR] | wake [DIR [SINK]]" >&2
    exit 2
    ;;
esac
